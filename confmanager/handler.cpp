#include "handler.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg.h"
#include "netmes.h"
#include "output.h"
#include "parse_tarvex.h"
#include "process.h"
#include "progress.h"

#include "base/descriptor.h"
#include "base/tarvex_contract.h"

BYTE* m_pConfBuffer = nullptr;
DWORD m_BufferOffset = 0;
int realCFGLen = 0;
BYTE* m_pWriteImage = nullptr;
DWORD m_nWriteHeld = 0;
DWORD m_nWritePos = 0;

namespace {

const char* const sModuleNames[] = {"??? ", "KRT ", "RQ-1", "RQ-2", "DGLN", "T906"};
const BYTE nVirWrite = 85;

BYTE target_module() { return static_cast<BYTE>(Parser.nummod & 0xFF); }

// Ends the process after closing the connection (so the server sees the
// end of this client before the process is gone).
void end_run(int status)
{
    // A write ends with status 0 once the module has answered its end.
    if (status == 0 && Parser.cmd == Cmd_Write)
        progress_done(true, m_BufferOffset, m_BufferOffset);
    vkd.OnClose();
    pfnExitProcess(status);
}

// A module number whose low byte is 255 would address a set of modules
// that nothing fills: refuse it before anything is sent.
bool refuse_many_modules()
{
    if (target_module() != NetPoint_Many)
        return false;
    print_format("Module number %d does not name one module\n", Parser.nummod);
    end_run(255);
    return true;
}

void release_conf_buffer()
{
    std::free(m_pConfBuffer);
    m_pConfBuffer = nullptr;
}

void release_write_image()
{
    std::free(m_pWriteImage);
    m_pWriteImage = nullptr;
    m_nWriteHeld = 0;
    m_nWritePos = 0;
}

// Reads until `len` bytes or the end of the file; the count read, or -1 on
// an error.
int read_full(int fd, BYTE* data, int len)
{
    int nRead = 0;
    while (nRead < len) {
        ssize_t n = read(fd, data + nRead, static_cast<size_t>(len - nRead));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        nRead += static_cast<int>(n);
    }
    return nRead;
}

int open_retrying(const char* name, int flags, mode_t mode)
{
    int fd;
    do
        fd = open(name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool report_save_failure(const std::string& name)
{
    print_format("%s%s: %s\n", Line_CannotStore, name.c_str(), std::strerror(errno));
    return false;
}

// Ends a save on descriptor `fd`: closes it and reports the first error.
bool finish_save(const std::string& name, int fd, bool fOk)
{
    int err = errno;
    if (close(fd) < 0 && fOk) {
        fOk = false;
        err = errno;
    }
    if (fOk)
        return true;
    errno = err;
    return report_save_failure(name);
}

// Writes straight into a target that is not a regular file (a device, a
// pipe) or that a dangling link names.
bool save_direct(const std::string& name, const BYTE* data, size_t len)
{
    int fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0)
        return report_save_failure(name);
    return finish_save(name, fd, write_all(fd, data, len));
}

// Overwrites an existing file where replacing it would change more than its
// contents (its owner, its other names, a directory that takes no new
// file). The old contents are lost only if writing fails midway.
// SIGINT and SIGTERM wait for the end of the overwrite, which they would
// otherwise leave half done.
bool save_in_place(const std::string& name, const BYTE* data, size_t len)
{
    int fd = open_retrying(name.c_str(), O_WRONLY, 0);
    if (fd < 0)
        return report_save_failure(name);
    sigset_t previous = hold_termination();
    bool fOk =
        write_all(fd, data, len) && ftruncate(fd, static_cast<off_t>(len)) == 0 && fsync(fd) == 0;
    bool fSaved = finish_save(name, fd, fOk);
    release_termination(previous);
    return fSaved;
}

// A temporary file of the save, noted for the termination routine to
// remove; -1 when it cannot be made.
int make_temp_file(std::string& temp)
{
    sigset_t previous = hold_termination();
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    int err = errno;
    if (fd >= 0 && !note_temp_file(temp.c_str())) {
        close(fd);
        unlink(temp.c_str());
        fd = -1;
        err = ENAMETOOLONG;
    }
    release_termination(previous);
    errno = err;
    return fd;
}

void remove_temp_file(const std::string& temp)
{
    sigset_t previous = hold_termination();
    unlink(temp.c_str());
    forget_temp_file();
    release_termination(previous);
}

// Whether the caller may write the existing file `name`, as the kernel
// decides an open for writing (root may write a read-only file; an access
// control list, a read-only mount or an immutable file may say no). Sets
// errno when not.
bool may_write(const std::string& name)
{
    int fd = open_retrying(name.c_str(), O_WRONLY, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Stores the image in `name` so that a failure leaves the file already
// there untouched: a temporary file in the same directory, renamed over the
// target once complete and flushed, and only when the caller may write the
// target. Where the rename would change more than the contents, the file is
// written in place instead. Prints why and returns false on failure.
bool save_config(const char* name, const BYTE* data, size_t len)
{
    std::string target = name;
    struct stat st;
    bool fExists = lstat(name, &st) == 0;
    if (fExists && S_ISLNK(st.st_mode)) {
        // Replace the file the link points to, not the link itself.
        char* resolved = realpath(name, nullptr);
        if (resolved == nullptr)
            return save_direct(target, data, len);
        target = resolved;
        std::free(resolved);
        fExists = stat(target.c_str(), &st) == 0;
    }
    if (fExists && !S_ISREG(st.st_mode))
        return save_direct(target, data, len);
    // A new inode would part the file from its other names.
    if (fExists && st.st_nlink > 1)
        return save_in_place(target, data, len);

    mode_t mode;
    if (fExists) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    int fd = make_temp_file(temp);
    if (fd < 0) {
        // The user may not add a file to the directory, but may be allowed
        // to write the file itself. A full disk is not such a case: writing
        // in place there could cut the old backup short.
        if (fExists && (errno == EACCES || errno == EPERM))
            return save_in_place(target, data, len);
        return report_save_failure(target);
    }
    struct stat tempSt;
    if (fExists &&
        (fstat(fd, &tempSt) != 0 || tempSt.st_uid != st.st_uid || tempSt.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0) {
        // The owner or group of the file cannot be kept by a new inode.
        close(fd);
        remove_temp_file(temp);
        return save_in_place(target, data, len);
    }
    bool fOk = write_all(fd, data, len) && fsync(fd) == 0 && fchmod(fd, mode) == 0;
    int err = errno;
    if (close(fd) < 0 && fOk) {
        fOk = false;
        err = errno;
    }
    // A file the caller may not write is not replaced either: refused as
    // writing it would be.
    if (fOk && fExists && !may_write(target)) {
        fOk = false;
        err = errno;
    }
    if (fOk) {
        sigset_t previous = hold_termination();
        if (rename(temp.c_str(), target.c_str()) < 0) {
            fOk = false;
            err = errno;
        } else {
            forget_temp_file();
        }
        release_termination(previous);
    }
    if (!fOk) {
        remove_temp_file(temp);
        errno = err;
        return report_save_failure(target);
    }
    return true;
}

// Takes the file a write sends into memory and checks it as a read checks
// what it gathered. Held: up to the largest image rounded up to whole
// blocks, and one byte more, which is all the steps look at. Prints why and
// returns false when the file cannot be read or is not a valid image.
bool load_write_image()
{
    release_write_image();
    const char* name = Parser.sWriteFileName;
    int fd = open_retrying(name, O_RDONLY, 0);
    if (fd < 0) {
        print_format("Can't open config file %s: %s\n", name, std::strerror(errno));
        return false;
    }
    BYTE* image = static_cast<BYTE*>(std::malloc(Write_MaxHeld));
    if (image == nullptr) {
        close(fd);
        print_line("Out of memory!");
        return false;
    }
    int nHeld = read_full(fd, image, static_cast<int>(Write_MaxHeld));
    int err = errno;
    close(fd);
    if (nHeld < 0) {
        std::free(image);
        print_format("Can't read config file %s: %s\n", name, std::strerror(err));
        return false;
    }
    std::string fault = image_fault(image, static_cast<DWORD>(nHeld));
    if (!fault.empty()) {
        std::free(image);
        print_format("File %s is not a valid configuration image: %s\n", name, fault.c_str());
        return false;
    }
    m_pWriteImage = image;
    m_nWriteHeld = static_cast<DWORD>(nHeld);
    m_nWritePos = 0;
    return true;
}

// The next block of the held file, as a read of the file would give it: up
// to a whole block, and the position moves past all of it.
int take_write_block(BYTE* data)
{
    DWORD nLeft = m_nWriteHeld - m_nWritePos;
    DWORD n = nLeft < static_cast<DWORD>(Write_BlockSize) ? nLeft : Write_BlockSize;
    std::memcpy(data, m_pWriteImage + m_nWritePos, n);
    m_nWritePos += n;
    return static_cast<int>(n);
}

void send_header_only(short nMessage)
{
    CNetMessage mes;
    mes.dst.nMod = target_module();
    mes.nMessage = nMessage;
    BYTE packet[NetHead_Multi];
    uc* end = mes.encode(packet);
    vkd.SendPacket(packet, static_cast<short>(end - packet));
}

// The read's request, framed for sending in place: the head is encoded
// once per read, and each block changes only the offset behind it.
BYTE readRequest[VKD_PacketHead + NetHead_Multi + 4];
short nReadRequest = 0; // payload bytes

void prepare_block_request()
{
    CNetMessage mes;
    mes.dst.nMod = target_module();
    mes.nMessage = Msg_ReadRequest;
    uc* end = mes.encode(readRequest + VKD_PacketHead);
    nReadRequest = static_cast<short>(end - (readRequest + VKD_PacketHead) + 4);
}

void send_block_request()
{
    put_dword_le(readRequest + VKD_PacketHead + nReadRequest - 4, m_BufferOffset);
    vkd.SendFramedPacket(readRequest, nReadRequest);
}

// The image's size once its size field has come and is plausible, else 0.
DWORD read_size_so_far()
{
    DWORD size = m_BufferOffset >= 4 ? get_dword_le(m_pConfBuffer) : 0;
    return size <= Cfg_MaxImageSize ? size : 0;
}

void fail_read_block()
{
    release_conf_buffer();
    print_line("Error read config");
}

void finish_read()
{
    print_line(Line_HandleStart);
    // The header's size is trusted only as far as bytes were gathered.
    DWORD size = m_BufferOffset >= Cfg_HeaderSize ? get_dword_le(m_pConfBuffer) : 0;
    if (m_BufferOffset < Cfg_HeaderSize || size > m_BufferOffset ||
        !reinterpret_cast<const CAll*>(m_pConfBuffer)->checkControlSum()) {
        print_line(Line_ControlSumError);
        return;
    }
    bool fSaved = save_config(Parser.sReadFileName, m_pConfBuffer, size);
    release_conf_buffer();
    if (fSaved)
        progress_done(false, size, size);
    end_run(fSaved ? 0 : 255);
}

void dispatch_packet(const BYTE* packet, int len)
{
    // Every header holds its message number at bytes 4 and 5, also one whose
    // set of destinations is cut short: the steps then find no body. A packet
    // shorter than that is dropped without effect.
    if (len < NetHead_Single)
        return;
    switch (static_cast<short>(get_word_le(packet + 4))) {
    case Msg_List:
        list_step(packet, len);
        break;
    case Msg_WriteReady:
        // Taken as the end of a write outside one; but a read ending with
        // status 0 would report a backup that was never stored.
        if (Parser.cmd != Cmd_Read)
            write_step();
        break;
    case Msg_Abort:
        end_run(255);
        break;
    case Msg_ReadBlock:
        if (m_pConfBuffer != nullptr)
            read_step(packet, len);
        break;
    default:
        break;
    }
}

} // namespace

void OnMessage(CVKDMessage* mes)
{
    switch (mes->mes) {
    case Event_Connected:
        vkd.SwitchBinary(Parser.sPassword);
        break;
    case Event_Packet:
        dispatch_packet(mes->data, mes->len);
        break;
    case Event_BinaryAccepted:
        print_line(Line_BinaryMode);
        start_operation();
        break;
    case Event_BinaryRefused:
        print_line(Line_InvalidPassword);
        CVKDMessage::Release(mes);
        sig_SIGTERM_hndlr(1);
        return;
    default:
        break;
    }
    CVKDMessage::Release(mes);
}

void start_operation()
{
    switch (Parser.cmd) {
    case Cmd_Read:
        start_read();
        break;
    case Cmd_Write:
        start_write();
        break;
    case Cmd_List:
        start_listing();
        break;
    default:
        break;
    }
}

void start_listing()
{
    CNetMessage mes;
    mes.dst.nMod = NetPoint_Many;
    mes.nMessage = Msg_List;
    mes.un.multi.set.Full();
    BYTE packet[NetHead_Multi];
    uc* end = mes.encode(packet);
    vkd.SendPacket(packet, static_cast<short>(end - packet));
}

void list_step(const BYTE* packet, int len)
{
    CNetMessage head;
    int nBody = len;
    const BYTE* body = head.decode(packet, nBody);
    // A reply too short to hold its report is skipped.
    if (body == nullptr || nBody < 11)
        return;
    BYTE nType = body[0];
    const char* sName = nType < sizeof sModuleNames / sizeof sModuleNames[0] ? sModuleNames[nType]
                                                                             : sModuleNames[0];
    WORD v = get_word_le(body + 1);
    char version[16];
    std::snprintf(version, sizeof version, "%1d.%02d.%02d", v / 10000, (v / 100) % 100, v % 100);
    const char* status = nBody == 11 || body[11] == 0 ? "OK " : "IGN";
    TClock time;
    std::memcpy(&time, body + 3, sizeof time);
    char stamp[40];
    if (time.Year == 0 && time.Month == 0 && time.Date == 0)
        std::strcpy(stamp, "absent");
    else
        std::snprintf(stamp, sizeof stamp, "[%4d-%02d-%02d %02d:%02d:%02d]", time.Year + 2000,
                      time.Month, time.Date, time.Hours, time.Minutes, time.Seconds);
    print_format(Listing_Format, head.src.nMod, sName, version, status, stamp);
    progress_listing(head.src.nMod, nType, v);
    set_timer_d(Listing_Ticks);
}

void start_read()
{
    if (refuse_many_modules())
        return;
    release_conf_buffer();
    m_pConfBuffer = static_cast<BYTE*>(std::malloc(Conf_BufferSize));
    if (m_pConfBuffer == nullptr) {
        print_line("Out of memory!");
        end_run(255);
        return;
    }
    m_BufferOffset = 0;
    set_timer_d(Transfer_Ticks);
    prepare_block_request();
    send_block_request();
}

void read_step(const BYTE* packet, int len)
{
    // The header is read in place: only its length matters here. The reply
    // holds it, then the offset and the length (8 bytes); a set of
    // destinations cut short leaves no room for them either.
    const CNetMessage* head = reinterpret_cast<const CNetMessage*>(packet);
    set_timer_d(Transfer_Ticks);
    if (len < NetHead_Single + 8 || len < head->nHead() + 8) {
        fail_read_block();
        return;
    }
    int nHead = head->nHead();
    const BYTE* body = packet + nHead;
    DWORD offset = get_dword_le(body);
    DWORD dataSize = get_dword_le(body + 4);
    if (dataSize == 0) {
        finish_read(); // the end block's offset is not compared
        return;
    }
    // The block must lie within its packet and within the image buffer.
    if (offset != m_BufferOffset || dataSize > static_cast<DWORD>(len - nHead - 8) ||
        dataSize > Conf_BufferSize - m_BufferOffset) {
        fail_read_block();
        return;
    }
    std::memcpy(m_pConfBuffer + m_BufferOffset, body + 8, dataSize);
    m_BufferOffset += dataSize;
    if (progress_due())
        progress_update(false, m_BufferOffset, read_size_so_far());
    send_block_request();
}

void start_write()
{
    if (refuse_many_modules())
        return;
    m_BufferOffset = 0;
    realCFGLen = 0;
    // Nothing reaches the module, not even the start message, unless the
    // file is a whole valid image.
    if (!load_write_image()) {
        end_run(255);
        return;
    }
    send_header_only(Msg_WriteStart);
}

void write_step()
{
    // Once this side has closed the connection (a send failed), nothing
    // read after that answers what was sent: a second message 9 must not
    // pass for the module's answer to an end message that never left. The
    // write starts again on the next connection.
    if (!vkd.fOpenConnection)
        return;
    if (m_pWriteImage == nullptr) {
        end_run(0); // the module has answered the end of the image
        return;
    }
    set_timer_d(Transfer_Ticks);
    CNetMessage mes;
    mes.dst.nMod = target_module();
    mes.dst.nVir = static_cast<char>(nVirWrite);
    mes.nMessage = Msg_WriteBlock;
    // Built framed, to be sent in place.
    BYTE packet[VKD_PacketHead + NetHead_Multi + 8 + Write_BlockSize] = {};
    BYTE* payload = packet + VKD_PacketHead;
    BYTE* body = mes.encode(payload);
    int realRead = take_write_block(body + 8);
    if (m_BufferOffset == 0) {
        realCFGLen = static_cast<int>(get_dword_le(body + 8)); // the image's size field
        print_format("%s%d\n", Line_CfgSize, realCFGLen);
    }
    if (realRead > realCFGLen) {
        realRead = realCFGLen;
        print_line("File biggest realconfigs");
    }
    put_dword_le(body, m_BufferOffset);
    if (realRead <= 0 || realCFGLen <= 0) {
        mes.nMessage = Msg_WriteEnd;
        mes.encode(payload);
        put_dword_le(body + 4, 0);
        body[8] = 0;
        vkd.SendFramedPacket(packet, static_cast<short>(body + 9 - payload));
        release_write_image();
        return;
    }
    put_dword_le(body + 4, static_cast<DWORD>(realRead));
    vkd.SendFramedPacket(packet, static_cast<short>(body + 8 + realRead - payload));
    realCFGLen -= realRead;
    m_BufferOffset += static_cast<DWORD>(realRead);
    if (progress_due())
        progress_update(true, m_BufferOffset, m_BufferOffset + static_cast<DWORD>(realCFGLen));
}
