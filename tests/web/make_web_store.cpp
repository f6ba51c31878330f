// Makes the web page's test store in the directory given, as at now: for
// the browser test, which drives tarvexctl serve over it.
#include <cstdio>
#include <ctime>

#include "web_store.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_web_store DIR\n");
        return 2;
    }
    std::string sError;
    if (!make_web_store(argv[1], web_store_runs(), std::time(nullptr), sError)) {
        std::fprintf(stderr, "make_web_store: %s\n", sError.c_str());
        return 1;
    }
    return 0;
}
