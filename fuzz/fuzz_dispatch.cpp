// Fuzz target: the event dispatcher and the three operations (listing, read,
// write), driven through the real server client, whose writes to the server
// the target takes in memory (pfnSendToServer) while it plays the server:
// no socket, and no system call for each read it feeds. The first input
// bytes choose the operation, the module number, the state of the output
// file and, for a write, the file to send; the rest is a script of reads:
// raw bytes, framed packets, exchange messages, the blocks of a whole image,
// reconnections, a server that hangs up.
//
// The process ends are test doubles that record the status and return, so
// a run goes on after them as the code allows. Checked on every run:
//  - no sanitizer report, no hang;
//  - every byte the program sends is the switch line after each connection
//    and then well-formed packets of the chosen operation, addressed to the
//    chosen module; a write sends nothing unless its file holds a whole
//    valid image, its blocks are the file's bytes in order, and its end
//    message comes once the image has been sent in full;
//  - the output file changes only at an exit with status 0 right after
//    "Handle is start", and then holds a valid image exactly as long as its
//    size field; at any other moment it is as it was (absent, or an earlier
//    file left untouched), and no stray file is left beside it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "client.h"
#include "fuzz_check.h"
#include "fuzz_image.h"
#include "fuzz_input.h"
#include "handler.h"
#include "netmes.h"
#include "parse_tarvex.h"
#include "process.h"

namespace {

const size_t nMaxRead = 1024;
const char sSwitchLine[] = "BINARYMODE-537264\r\n"; // the client's fallback password
const char sHandleLine[] = "Handle is start\n";
const char sJunk[] = "an earlier file that must stay as it is\n";

// How the output file stands before the run.
enum { Out_Absent, Out_Regular, Out_Link, Out_Directory };

std::string sBase;   // private directory of this process
std::string sDir;    // holds the output file and nothing else
std::string sOutput; // Parser.sReadFileName
std::string sInput;  // the file a write sends
std::string sMissing;
// What the client has sent and the target has not yet looked at, and
// whether the server has hung up (the client's sends then fail).
std::vector<uint8_t> outbox;
bool fServerGone = false;

// ---- the run's settings and the file a write sends ----
int nCmd;
BYTE nTarget;
std::vector<uint8_t> file;
bool fFileExists;

// ---- standard output, captured in a memory file ----
bool output_ends_with(const char* text)
{
    size_t n = std::strlen(text);
    off_t end = lseek(1, 0, SEEK_CUR);
    if (end < static_cast<off_t>(n))
        return false;
    std::string tail(n, '\0');
    return pread(1, &tail[0], n, end - static_cast<off_t>(n)) == static_cast<ssize_t>(n) &&
           tail == text;
}

// With TARVEX_FUZZ_TRACE set, the program's output and its exits are
// copied to standard error, to follow what an input does.
const bool fTrace = std::getenv("TARVEX_FUZZ_TRACE") != nullptr;
off_t nTraced = 0;

void trace_output()
{
    if (!fTrace)
        return;
    off_t end = lseek(1, 0, SEEK_CUR);
    if (end > nTraced) {
        std::string text(static_cast<size_t>(end - nTraced), '\0');
        if (pread(1, &text[0], text.size(), nTraced) == static_cast<ssize_t>(text.size()))
            std::fprintf(stderr, "%s", text.c_str());
    }
    nTraced = end;
}

// ---- the output directory ----
std::string describe(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (S_ISLNK(st.st_mode)) {
        char target[256];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    std::string content;
    int fd = open(path.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        content.append(buf, static_cast<size_t>(n));
    close(fd);
    return "file of " + std::to_string(content.size()) + " bytes: " + content;
}

std::vector<std::string> dir_names()
{
    std::vector<std::string> names;
    DIR* d = opendir(sDir.c_str());
    FUZZ_CHECK(d != nullptr);
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Everything in the output directory, names and contents.
std::string dir_state()
{
    std::string state;
    for (const std::string& name : dir_names())
        state += name + ": " + describe(sDir + "/" + name) + "\n";
    return state;
}

void clear_dir()
{
    for (const std::string& name : dir_names()) {
        std::string path = sDir + "/" + name;
        FUZZ_CHECK(unlink(path.c_str()) == 0 || rmdir(path.c_str()) == 0);
    }
}

void write_file(const std::string& path, const void* data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, data, len) == static_cast<ssize_t>(len));
    close(fd);
}

// A write sends only a file that holds a whole valid image.
bool file_is_image()
{
    if (!fFileExists || file.size() < 41)
        return false;
    return image_le32(file.data()) <= file.size() && reference_valid(file.data());
}

// ---- what the program sends ----
class CSentStream
{
  public:
    void Reset()
    {
        bytes.clear();
        fExpectSwitch = false;
        nSent = 0;
        fEnded = false;
        nLastRequest = 0;
    }
    void Connecting() { fExpectSwitch = true; }
    // The end message of the write under way has been sent.
    bool WriteEnded() const { return fEnded; }

    void Take(const uint8_t* p, size_t n)
    {
        bytes.insert(bytes.end(), p, p + n);
        size_t pos = 0;
        if (fExpectSwitch) {
            size_t nLine = sizeof sSwitchLine - 1;
            FUZZ_CHECK(bytes.size() >= nLine);
            FUZZ_CHECK(std::memcmp(bytes.data(), sSwitchLine, nLine) == 0);
            pos = nLine;
            fExpectSwitch = false;
        }
        // Every send is complete when the client returns: no partial packet.
        while (pos < bytes.size()) {
            FUZZ_CHECK(bytes.size() - pos >= 2);
            size_t len = bytes[pos] | (bytes[pos + 1] << 8);
            FUZZ_CHECK(len >= 1 && len <= VKD_MaxSendPacket);
            FUZZ_CHECK(bytes.size() - pos - 2 >= len);
            Packet(bytes.data() + pos + 2, len);
            pos += 2 + len;
        }
        bytes.clear();
    }

  private:
    std::vector<uint8_t> bytes;
    bool fExpectSwitch = false;
    // The write: bytes of the image sent so far; the end message has gone.
    uint32_t nSent = 0;
    bool fEnded = false;
    // The read: the offset last asked for.
    uint32_t nLastRequest = 0;

    void Packet(const uint8_t* p, size_t len)
    {
        FUZZ_CHECK(len >= 7);
        int nMessage = static_cast<short>(p[4] | (p[5] << 8));
        FUZZ_CHECK(p[2] == 0 && p[3] == 0 && p[6] == 0);
        if (nCmd == Cmd_List) {
            static const uint8_t request[15] = {255, 0,   0,   0,   4,   0,   0,  255,
                                                255, 255, 255, 255, 255, 255, 255};
            FUZZ_CHECK(len == 15 && std::memcmp(p, request, 15) == 0);
            return;
        }
        // A module number that names no one module is refused before sending.
        FUZZ_CHECK(nTarget != NetPoint_Many && p[0] == nTarget);
        if (nCmd == Cmd_Read) {
            FUZZ_CHECK(nMessage == Msg_ReadRequest && len == 11 && p[1] == 0);
            uint32_t offset = image_le32(p + 7);
            // Offset 0 starts the read again; otherwise the read moves on.
            FUZZ_CHECK(offset == 0 || (offset > nLastRequest && offset <= Conf_BufferSize));
            nLastRequest = offset;
            return;
        }
        WriteMessage(p, len, nMessage);
    }

    // Bytes of the image a complete write sends: its size field, or none
    // when that is not positive (a short file's missing size bytes count
    // as 0).
    uint32_t image_size() const
    {
        uint8_t head[4] = {};
        std::copy(file.begin(), file.begin() + std::min<long>(4, static_cast<long>(file.size())),
                  head);
        int32_t size = static_cast<int32_t>(image_le32(head));
        return size <= 0 ? 0 : static_cast<uint32_t>(size);
    }

    void WriteMessage(const uint8_t* p, size_t len, int nMessage)
    {
        // Not even the start message goes out for a file that is no image.
        FUZZ_CHECK(file_is_image());
        if (nMessage == Msg_WriteStart) {
            FUZZ_CHECK(len == 7 && p[1] == 0);
            nSent = 0;
            fEnded = false;
            return;
        }
        FUZZ_CHECK(len >= 16 && p[1] == 85);
        FUZZ_CHECK(fFileExists);
        uint32_t offset = image_le32(p + 7);
        uint32_t n = image_le32(p + 11);
        // A write started while its start message could not be sent.
        if (offset == 0) {
            nSent = 0;
            fEnded = false;
        }
        FUZZ_CHECK(!fEnded && offset == nSent);
        if (nMessage == Msg_WriteEnd) {
            FUZZ_CHECK(len == 16 && n == 0 && p[15] == 0);
            // Announced complete only when the whole image has gone.
            FUZZ_CHECK(nSent == image_size());
            fEnded = true;
            return;
        }
        FUZZ_CHECK(nMessage == Msg_WriteBlock);
        FUZZ_CHECK(n >= 1 && n <= static_cast<uint32_t>(Write_BlockSize) && len == 15 + n);
        FUZZ_CHECK(nSent + n <= image_size() && nSent + n <= file.size());
        FUZZ_CHECK(std::memcmp(p + 15, file.data() + nSent, n) == 0);
        nSent += n;
    }
};

CSentStream sent;

void drain()
{
    if (outbox.empty())
        return;
    sent.Take(outbox.data(), outbox.size());
    outbox.clear();
}

// The client's writes: taken whole while the server is there; after it has
// hung up they fail as a send to a closed socket fails.
ssize_t send_double(const BYTE* data, int len)
{
    if (fServerGone) {
        errno = EPIPE;
        return -1;
    }
    outbox.insert(outbox.end(), data, data + len);
    return len;
}

// ---- the exits ----
int nOutputKind;
std::string sOutputState;   // what the directory must hold, unless a read just succeeded
std::string sPreparedState; // what prepare_output made it hold

// A completed read: the file (through a link, when it is one) is a valid
// image exactly as long as its size field, and nothing else was added.
void check_saved_image()
{
    FUZZ_CHECK(nOutputKind != Out_Directory);
    std::vector<std::string> names = dir_names();
    std::vector<std::string> expected{"out.bin"};
    if (nOutputKind == Out_Link)
        expected.push_back("real.bin");
    FUZZ_CHECK(names == expected);
    struct stat st;
    FUZZ_CHECK(lstat(sOutput.c_str(), &st) == 0);
    FUZZ_CHECK(nOutputKind == Out_Link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode));
    int fd = open(sOutput.c_str(), O_RDONLY);
    FUZZ_CHECK(fd >= 0 && fstat(fd, &st) == 0);
    size_t n = static_cast<size_t>(st.st_size);
    FUZZ_CHECK(n >= Cfg_HeaderSize && n <= Cfg_MaxImageSize);
    std::unique_ptr<uint8_t[]> image(new uint8_t[n]);
    FUZZ_CHECK(read(fd, image.get(), n) == static_cast<ssize_t>(n));
    close(fd);
    FUZZ_CHECK(image_le32(image.get()) == n);
    FUZZ_CHECK(reinterpret_cast<const CAll*>(image.get())->checkControlSum());
    FUZZ_CHECK(reference_valid(image.get()));
}

// Watches the output directory for changes, so that an exit compares its
// contents only when something was written there since the last look.
int nWatch = -1;
// The file of the last successful read has been checked as it stands.
bool fSaveChecked;

bool dir_touched()
{
    bool fTouched = false;
    alignas(inotify_event) char events[4096];
    while (read(nWatch, events, sizeof events) > 0)
        fTouched = true;
    return fTouched;
}

// The first exit of a run is where the real process ends; its status is
// checked when the run was one a server could produce: no read reached
// the client on a closed connection (the main loop reconnects first).
bool fFirstExit;
bool fRealistic;

void check_first_exit(int status, bool fSignal)
{
    bool fFirst = fFirstExit;
    fFirstExit = false;
    if (!fFirst || !fRealistic || fSignal)
        return;
    // A write of a file that is no image ends at its start.
    if (nCmd == Cmd_Write && !file_is_image())
        FUZZ_CHECK(status == 255);
    if (status != 0)
        return;
    // Status 0 is success: a read has stored its file, a write has sent
    // its end message (a listing ends with 0 whatever happens).
    drain();
    if (nCmd == Cmd_Read)
        FUZZ_CHECK(output_ends_with(sHandleLine));
    else if (nCmd == Cmd_Write)
        FUZZ_CHECK(sent.WriteEnded());
}

void record_exit(int status, bool fSignal)
{
    trace_output();
    if (fTrace)
        std::fprintf(stderr, "[exit %d%s]\n", status,
                     fSignal ? " from the termination routine" : "");
    check_first_exit(status, fSignal);
    bool fTouched = dir_touched();
    if (!fSignal && status == 0 && output_ends_with(sHandleLine)) {
        if (fTouched || !fSaveChecked) {
            check_saved_image();
            sOutputState = dir_state();
            fSaveChecked = true;
        }
    } else if (fTouched) {
        FUZZ_CHECK(dir_state() == sOutputState);
    }
}

void exit_process_double(int status) { record_exit(status, false); }

// The termination routine has closed the server socket (Kelmo_fd, -1
// here): take what was sent before; the client's sends fail from now on, as
// on a closed descriptor, until the script connects again.
void exit_signal_double(int status)
{
    FUZZ_CHECK(status == 1);
    record_exit(status, true);
    drain();
    fServerGone = true;
}

void remove_base()
{
    clear_dir();
    unlink(sInput.c_str());
    rmdir(sDir.c_str());
    rmdir(sBase.c_str());
}

void init_once()
{
    char base[] = "/dev/shm/tarvex-fuzz-XXXXXX";
    char fallback[] = "/tmp/tarvex-fuzz-XXXXXX";
    const char* made = mkdtemp(base);
    if (made == nullptr)
        made = mkdtemp(fallback);
    FUZZ_CHECK(made != nullptr);
    sBase = made;
    sDir = sBase + "/out";
    FUZZ_CHECK(mkdir(sDir.c_str(), 0700) == 0);
    sOutput = sDir + "/out.bin";
    sInput = sBase + "/in.bin";
    sMissing = sBase + "/missing.bin";
    std::atexit(remove_base);
    nWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    FUZZ_CHECK(nWatch >= 0);
    FUZZ_CHECK(inotify_add_watch(nWatch, sDir.c_str(),
                                 IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MODIFY |
                                     IN_MOVED_FROM | IN_MOVED_TO) >= 0);

    int out = memfd_create("tarvex-stdout", 0);
    FUZZ_CHECK(out >= 0 && dup2(out, 1) == 1);
    close(out);
    Kelmo_fd = -1;
    pfnSendToServer = send_double;
    pfnExitProcess = exit_process_double;
    pfnExitFromSignal = exit_signal_double;
}

void set_string(char*& field, const std::string& value)
{
    std::free(field);
    field = strdup(value.c_str());
    FUZZ_CHECK(field != nullptr);
}

// Operation state and timers as at the start of the main loop.
void reset_operation_state()
{
    std::free(m_pConfBuffer);
    m_pConfBuffer = nullptr;
    m_BufferOffset = 0;
    realCFGLen = 0;
    std::free(m_pWriteImage);
    m_pWriteImage = nullptr;
    timerA = timerB = timerC = timerD = 0;
    runTimerA = runTimerB = runTimerC = runTimerD = 0;
    fRecur = 0;
}

// ---- feeding the client ----
size_t nReadSize;

void receive_one(const uint8_t* p, size_t n)
{
    if (!vkd.fOpenConnection)
        fRealistic = false;
    std::unique_ptr<uint8_t[]> block = exact_copy(p, n);
    vkd.OnReceive(reinterpret_cast<char*>(block.get()), static_cast<int>(n));
    drain();
    // No tick runs here, so timer D holds what the operations last set.
    FUZZ_CHECK(timerD == 0 || timerD == Listing_Ticks || timerD == Transfer_Ticks);
}

// A stream of bytes, in reads of the run's read size.
void receive(const std::vector<uint8_t>& stream)
{
    for (size_t pos = 0; pos < stream.size(); pos += nReadSize)
        receive_one(stream.data() + pos, std::min(nReadSize, stream.size() - pos));
}

// The server's answer line comes in one read, its LF included.
void receive_text(const char* line)
{
    receive_one(reinterpret_cast<const uint8_t*>(line), std::strlen(line));
}

void connect()
{
    drain();
    fServerGone = false; // a new connection reaches the server again
    sent.Connecting();
    vkd.OnConnect();
    drain();
}

// The server goes away without a word: the client's next send fails.
void hang_up()
{
    drain();
    fServerGone = true;
}

void close_connection()
{
    vkd.OnClose();
    drain();
}

void append_packet(std::vector<uint8_t>& stream, const std::vector<uint8_t>& payload)
{
    stream.push_back(static_cast<uint8_t>(payload.size()));
    stream.push_back(static_cast<uint8_t>(payload.size() >> 8));
    stream.insert(stream.end(), payload.begin(), payload.end());
}

// An exchange message from module `src`; `fMany` gives it the 15-byte header.
std::vector<uint8_t> message(short nMessage, BYTE src, bool fMany, const std::vector<uint8_t>& body)
{
    CNetMessage head;
    head.dst.nMod = fMany ? NetPoint_Many : 0;
    head.src.nMod = src;
    head.nMessage = nMessage;
    head.un.multi.set.Full();
    std::vector<uint8_t> m(static_cast<size_t>(head.nHead()));
    head.encode(m.data());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

std::vector<uint8_t> block_body(uint32_t offset, uint32_t dataSize, const uint8_t* data, size_t n)
{
    std::vector<uint8_t> body(8);
    put_dword_le(body.data(), offset);
    put_dword_le(body.data() + 4, dataSize);
    if (n > 0) // the end block has no data, and no pointer to it
        body.insert(body.end(), data, data + n);
    return body;
}

// A whole valid image (or one with a byte spoiled), sent as message 28
// blocks of the sizes the input gives, then the end block.
void send_image(CFuzzInput& in, uint8_t flags, uint32_t& nOffset)
{
    uint32_t size = 41 + in.word() % 600;
    std::vector<uint8_t> image(size);
    uint8_t seed = in.byte();
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(seed * i + 7);
    put_dword_le(image.data(), size);
    image[8] = 12;
    put_word_le(image.data() + 9, static_cast<WORD>(1 + in.byte() % 5));
    reference_sums(image.data(), size, image[39], image[40]);
    if (flags & 1) {
        uint32_t at = in.word() % size;
        image[at] = static_cast<uint8_t>(image[at] ^ (in.byte() | 1));
    }
    if (flags & 2)
        image.resize(size + 1 + in.byte() % 100, 0xEE); // more than the size field says
    bool fMany = flags & 4;
    if (!(flags & 8))
        nOffset = 0;
    BYTE src = nTarget;
    std::vector<uint8_t> stream;
    for (size_t pos = 0; pos < image.size();) {
        uint8_t b = in.byte();
        size_t n = std::min<size_t>(b == 0 ? Write_BlockSize : b % Write_BlockSize + 1,
                                    image.size() - pos);
        append_packet(stream,
                      message(Msg_ReadBlock, src, fMany,
                              block_body(nOffset, static_cast<uint32_t>(n), &image[pos], n)));
        pos += n;
        nOffset += static_cast<uint32_t>(n);
    }
    append_packet(stream,
                  message(Msg_ReadBlock, src, fMany, block_body(in.dword(), 0, nullptr, 0)));
    receive(stream);
}

void play(CFuzzInput& in)
{
    static const short nMessages[] = {Msg_List,      Msg_WriteReady,  Msg_Abort,
                                      Msg_ReadBlock, Msg_ReadRequest, Msg_WriteStart};
    uint32_t nOffset = 0; // where the next block of the script goes
    while (!in.empty()) {
        uint8_t op = in.byte();
        uint8_t param = op >> 3;
        switch (op % 8) {
        case 0: { // raw bytes, one read
            size_t n = ((static_cast<size_t>(param) << 8) | in.byte()) % nMaxRead + 1;
            std::vector<uint8_t> raw = in.bytes(n);
            receive_one(raw.data(), raw.size());
            break;
        }
        case 1: { // one packet of raw payload
            std::vector<uint8_t> stream;
            append_packet(stream, in.bytes(in.byte() % (VKD_MaxRecvPacket + 1)));
            receive(stream);
            break;
        }
        case 2: { // an exchange message with a raw body
            short nMessage = nMessages[(param & 7) % 6];
            BYTE src = in.byte();
            std::vector<uint8_t> body = in.bytes(in.byte() % 186);
            std::vector<uint8_t> stream;
            append_packet(stream, message(nMessage, src, param & 8, body));
            receive(stream);
            break;
        }
        case 3:
            send_image(in, param, nOffset);
            break;
        case 4: { // one block of an image, at the script's offset or anywhere
            uint32_t offset = param & 1 ? in.dword() : nOffset;
            std::vector<uint8_t> data = in.bytes(in.byte() % (Write_BlockSize + 1));
            std::vector<uint8_t> stream;
            append_packet(stream, message(Msg_ReadBlock, nTarget, param & 2,
                                          block_body(offset, static_cast<uint32_t>(data.size()),
                                                     data.data(), data.size())));
            nOffset = offset + static_cast<uint32_t>(data.size());
            receive(stream);
            break;
        }
        case 5: { // the end block
            std::vector<uint8_t> stream;
            append_packet(stream, message(Msg_ReadBlock, nTarget, param & 2,
                                          block_body(in.dword(), 0, nullptr, 0)));
            receive(stream);
            break;
        }
        case 6: // the connection
            switch (param % 5) {
            case 0:
                close_connection();
                connect();
                receive_text("BINARYMODE-OK\r\n");
                break;
            case 1:
                connect();
                receive_text("BINARYMODE-ER\r\n");
                break;
            case 2:
                close_connection();
                break;
            case 3:
                connect();
                break;
            default:
                hang_up();
                break;
            }
            break;
        default: { // the module asks for the next blocks of a write
            std::vector<uint8_t> stream;
            append_packet(stream, message(Msg_WriteReady, nTarget, false, {}));
            for (int i = 0; i <= param; ++i)
                receive(stream);
            break;
        }
        }
    }
}

// The file a write sends: its length and size field from the input, its
// other bytes a pattern; with flag 4, sealed as a valid image where the
// size allows.
void make_write_file(CFuzzInput& in)
{
    uint8_t flags = in.byte();
    size_t len = in.word() % 700;
    uint32_t size = flags & 2 ? static_cast<uint32_t>(len) : in.dword();
    file.assign(len, 0);
    for (size_t i = 0; i < len; ++i)
        file[i] = static_cast<uint8_t>(i * 31 + (flags >> 3));
    uint8_t head[4];
    put_dword_le(head, size);
    std::copy(head, head + std::min<size_t>(4, len), file.begin());
    if ((flags & 4) && size >= 41 && size <= len) {
        file[8] = 12;
        file[9] = 1;
        file[10] = 0;
        reference_sums(file.data(), size, file[39], file[40]);
    }
    fFileExists = !(flags & 1);
    if (fFileExists)
        write_file(sInput, file.data(), file.size());
    else
        unlink(sInput.c_str());
    set_string(Parser.sWriteFileName, fFileExists ? sInput : sMissing);
}

void prepare_output(int kind)
{
    // Made anew only when it differs from what this kind makes: most runs
    // write nothing there, and the next run of the same kind finds it ready.
    // Every change shows as an event, and every event has been looked at.
    if (kind == nOutputKind && !dir_touched() && sOutputState == sPreparedState) {
        fSaveChecked = false;
        return;
    }
    nOutputKind = kind;
    clear_dir();
    if (kind == Out_Regular) {
        write_file(sOutput, sJunk, sizeof sJunk - 1);
    } else if (kind == Out_Link) {
        write_file(sDir + "/real.bin", sJunk, sizeof sJunk - 1);
        FUZZ_CHECK(symlink("real.bin", sOutput.c_str()) == 0);
    } else if (kind == Out_Directory) {
        FUZZ_CHECK(mkdir(sOutput.c_str(), 0700) == 0);
    }
    sOutputState = dir_state();
    sPreparedState = sOutputState;
    dir_touched();
    fSaveChecked = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool fReady = (init_once(), true);
    (void)fReady;
    static const size_t nReadSizes[16] = {1024, 1,   2,   3,   7,   16,  50,  100,
                                          150,  199, 200, 201, 300, 500, 700, 1000};

    CFuzzInput in(data, size);
    uint8_t setup = in.byte();
    nCmd = 1 + (setup & 3) % 3;
    nReadSize = nReadSizes[setup >> 4];
    int nummod = in.word();
    nTarget = static_cast<BYTE>(nummod & 0xFF);

    reset_operation_state();
    FUZZ_CHECK(ftruncate(1, 0) == 0 && lseek(1, 0, SEEK_SET) == 0);
    nTraced = 0;
    drain();
    sent.Reset();
    fFirstExit = true;
    fRealistic = true;
    Parser.cmd = nCmd;
    Parser.nummod = nummod;
    set_string(Parser.sReadFileName, sOutput);
    file.clear();
    fFileExists = false;
    if (nCmd == Cmd_Write)
        make_write_file(in);
    else
        set_string(Parser.sWriteFileName, sMissing);
    prepare_output((setup >> 2) & 3);

    connect();
    receive_text("BINARYMODE-OK\r\n");
    play(in);
    close_connection();
    trace_output();

    // Whatever happened, the directory holds what the last exit left.
    if (dir_touched())
        FUZZ_CHECK(dir_state() == sOutputState);
    reset_operation_state();
    return 0;
}
