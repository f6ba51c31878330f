// The application's event handler and the three operations built on it:
// the module listing, reading a configuration from a module and writing
// one into it.
#pragma once

#include "cfg.h"
#include "client.h"
#include "netmes.h"
#include "type.h"

#include "base/tarvex_contract.h"

const DWORD Conf_BufferSize = 381920;
const int Write_BlockSize = 150;
// Bytes of the file a write takes: the largest image rounded up to whole
// blocks, and one more to tell whether the file goes on after its last block.
const DWORD Write_MaxHeld =
    (Cfg_MaxImageSize + Write_BlockSize - 1) / Write_BlockSize * Write_BlockSize + 1;
// Timer D, in ticks: silence allowed during a read or write (and after the
// last listing reply: Listing_Ticks, which callers rely on).
const int Transfer_Ticks = 100;

// Operation state, changed only by the handler.
extern BYTE* m_pConfBuffer;
extern DWORD m_BufferOffset;
extern int realCFGLen;
// The file a write sends, as read and checked at the start of the write:
// `m_nWriteHeld` bytes of it, of which the steps have taken `m_nWritePos`.
// Null while no image is being sent.
extern BYTE* m_pWriteImage;
extern DWORD m_nWriteHeld;
extern DWORD m_nWritePos;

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
