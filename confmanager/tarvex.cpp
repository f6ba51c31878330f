#include "parse_tarvex.h"

CParser Parser;

int main(int argc, char** argv)
{
    if (Parser.ParseCStringParams(argc, argv) < 0)
        return 1;
    if (Parser.FillMainParams() < 0)
        return 1;
    return 0;
}
