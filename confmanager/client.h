// The server client: the program's view of its one TCP connection to the
// communication server. It keeps the state of the connection, cuts the
// received bytes into text lines or binary packets, and turns everything
// that happens on the connection into events for the application's handler
// OnMessage, delivered synchronously.
#pragma once

#include <sys/types.h>

#include "type.h"

// Event codes of CVKDMessage::mes.
enum {
    Event_Connected = 1,
    Event_Closed = 3,
    Event_FramingError = 5,
    Event_TextLine = 6,
    Event_Packet = 7,
    Event_BinaryAccepted = 8,
    Event_BinaryRefused = 9,
};

// An event record: one heap block, the two integers followed by `len` data
// bytes. Made by Create and released by Release.
class CVKDMessage
{
  public:
    int mes;
    int len;
    BYTE data[1]; // really `len` bytes long

    explicit CVKDMessage(int code) : mes(code), len(0), data{0} {}

    // Allocates a record with room for `nData` data bytes; null when the
    // memory cannot be had.
    static CVKDMessage* Create(int code, int nData);
    static void Release(CVKDMessage* mes);
};

// The application's handler; it owns every record it is given.
void OnMessage(CVKDMessage* mes);

const int VKD_RecvBufSize = 10000;
// Binary packets longer than this are a framing error on receipt.
const int VKD_MaxRecvPacket = 200;
// Payloads sent are 1 to 199 bytes.
const int VKD_MaxSendPacket = 199;
// The length bytes in front of every payload on the wire.
const int VKD_PacketHead = 2;
const int VKD_MaxSendString = 199;

class CVKDClient
{
  public:
    bool fOpenConnection;

    explicit CVKDClient(DWORD idc_back);
    CVKDClient(const CVKDClient&) = delete;
    CVKDClient& operator=(const CVKDClient&) = delete;

    void OnConnect();
    void OnClose();
    void OnReceive(char* buffer, int len);
    void ReceivePacket(BYTE* data, short len);
    void SendString(char* str);
    void SwitchBinary(const char* password);
    void SendPacket(BYTE* data, short len);
    // Sends the `len` payload bytes that follow the VKD_PacketHead bytes
    // left free at the start of `packet`, as SendPacket does, filling those
    // bytes with the length: a request built there leaves without a copy.
    void SendFramedPacket(BYTE* packet, short len);

  private:
    bool fBinaryRead;
    bool fBinaryWrite;
    BYTE recvBuf[VKD_RecvBufSize];
    int recvLen;
    // How many bytes at the start of recvBuf ScanText has looked at (no CR
    // or LF among them), so that a line that comes in many reads is scanned
    // once and not again from its start at every read.
    int recvScanned;
    DWORD idc_back;
    char sFallbackPassword[7];
    // A text line outgrew recvBuf: its further bytes are dropped until its
    // CR arrives.
    bool fLineOverflow;

    void Deliver(CVKDMessage* mes);
    // Event 7 for a payload of `len` bytes (nothing for 0).
    void DeliverPacket(const BYTE* data, int len);
    // Event 5: everything buffered is dropped.
    void FramingError();
    // OnReceive for everything but a read of whole packets in binary mode
    // with nothing pending.
    void ReceiveBuffered(const BYTE* in, int len);
    // True when it ended with the server's answer line whose CR was the
    // last byte buffered (an LF behind it may still be in the read).
    bool ScanText();
    // False after a framing error, which drops the rest of the read too.
    bool ParseBinary();
    // Hands on the whole packets at the start of `data`; the bytes they
    // took, or -1 on a framing error (a length above VKD_MaxRecvPacket).
    int TakePackets(const BYTE* data, int len);
    // SendPacket's refusals: a length outside 1..199, the switch line not
    // sent, the connection closed.
    bool PacketRefused(short len) const;
    // Writes all `len` bytes to the server socket, waiting for writability
    // as needed. On failure prints why and closes the connection; returns
    // false then.
    bool SendAll(const BYTE* data, int len);
    // SendAll once its first write has taken `nWritten` bytes (or failed).
    bool SendRest(const BYTE* data, int len, ssize_t nWritten);
};

extern CVKDClient vkd;
// The server socket: the result of the latest connection attempt, -1 after
// a failed one.
extern int Kelmo_fd;
// Every write of the client to the server goes through this: send(2) on
// Kelmo_fd, returning what send returns. The dispatch fuzzer takes the
// bytes in memory through it, so that an input costs no system call per
// read it feeds.
extern ssize_t (*pfnSendToServer)(const BYTE* data, int len);
