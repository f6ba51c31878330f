// The application's event handler and the three operations built on it:
// the module listing, reading a configuration from a module and writing
// one into it.
#pragma once

#include "client.h"
#include "netmes.h"
#include "type.h"

const DWORD Conf_BufferSize = 381920;
const int Write_BlockSize = 150;
// Timer D, in ticks: silence allowed during a read or write, and after the
// last listing reply.
const int Transfer_Ticks = 100;
const int Listing_Ticks = 50;

// Operation state, changed only by the handler.
extern BYTE* m_pConfBuffer;
extern DWORD m_BufferOffset;
extern int realCFGLen;
extern int fConfigFile;

// Starts the operation chosen on the command line, from its beginning.
void start_operation();
void start_listing();
void start_read();
void start_write();
// Steps on the replies of the modules; `packet` is one whole exchange
// message of `len` bytes, read without going past its end.
void list_step(const BYTE* packet, int len);
void read_step(const BYTE* packet, int len);
void write_step();
