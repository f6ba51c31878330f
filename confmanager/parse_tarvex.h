// Settings of a run, taken from the command line only.
#pragma once

#include <netinet/in.h>

// Operation codes held in CParser::cmd.
enum {
    Cmd_Read = 1,
    Cmd_Write = 2,
    Cmd_List = 3,
};

const int Tarvex_Version = 58294;

class CParser
{
  public:
    char* sKelmoIp = nullptr;
    char* sPassword = nullptr;
    char* sReadFileName = nullptr;
    char* sWriteFileName = nullptr;
    in_addr_t KelmoPort = 10001;
    bool fDaemon = false;
    int nummod = 63;
    int cmd = Cmd_List;
    // The last "-nummod" value when CheckDec refused it; absent otherwise. A
    // read or a write does not go to a module the operator did not name.
    char* sRefusedNummod = nullptr;

    CParser() = default;
    ~CParser();
    CParser(const CParser&) = delete;
    CParser& operator=(const CParser&) = delete;

    // 1 when the arguments are taken; -1 when help was asked for, the server
    // address was refused, or a copy could not be made. The value of
    // "-password" is overwritten in `argv` once copied, so the process list
    // does not show it.
    int ParseCStringParams(int argc, char** argv);
    // Without "-password", `value` (the environment's TARVEX_PASSWORD, may
    // be null) stands in for it: a companion program can pass the secret
    // where other local users cannot read it. 1; -1 when the copy could not
    // be made.
    int TakeEnvironmentPassword(const char* value);
    // 1 when the settings are complete and the summary printed; -1 when
    // there is no server address, no memory, or (after the summary) a read
    // or write is asked of a module number that is not a number.
    int FillMainParams();

    static int CheckIp(const char* s);
    static int CheckDec(const char* s);
    static int checkstr(const char* s);
    static void PrintHelp();
};

extern CParser Parser;
