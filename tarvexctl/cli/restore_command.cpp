// tarvexctl restore HOST[:PORT] MODULE FILE: the safe restore. The image is
// checked before anything is started, the operator confirms with the
// module's own listing in view, tarvex writes it, and the module is read
// back and compared byte for byte.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "base/descriptor.h"
#include "cli/commands.h"
#include "cli/terminal_display.h"
#include "image/image.h"

namespace {

// A private directory for the image sent and the image read back, removed
// with its files when the restore ends.
class CScratchDir
{
  public:
    CScratchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/tarvexctl.XXXXXX";
        if (mkdtemp(&pattern[0]) != nullptr)
            m_path = pattern;
        else
            m_sError = std::strerror(errno);
    }
    ~CScratchDir()
    {
        if (m_path.empty())
            return;
        // The image sent, the one read back, and tarvex's own temporary
        // file if a read was interrupted.
        if (DIR* dir = opendir(m_path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(dir);
            for (const std::string& name : names)
                unlink(file(name).c_str());
        }
        rmdir(m_path.c_str());
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::string& error() const { return m_sError; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
    std::string m_sError;
};

bool write_private_file(const std::string& path, const TBytes& bytes, std::string& sError)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || !write_all(fd, bytes.data(), bytes.size()) || close(fd) < 0) {
        sError = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string offset_text(uint64_t offset)
{
    char text[48];
    std::snprintf(text, sizeof text, "0x%06llX (%llu)", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset));
    return text;
}

// Asks on the terminal; true when the operator typed the module number.
bool confirm(const std::string& question, int nModule)
{
    std::string prompt = question + "\nType the module number (" + std::to_string(nModule) +
                         ") to write it, anything else to stop: ";
    write_all(2, prompt.data(), prompt.size());
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r'))
        answer.pop_back();
    return answer == std::to_string(nModule);
}

struct TRestoreArgs {
    std::string sTarget;
    std::string sModule;
    std::string sFile;
    bool fYes = false;
    bool fNoVerify = false;
};

// The image to write, loaded and checked before anything else: an invalid
// one never leaves this machine.
EOutcome load_checked_image(const std::string& sFile, TBytes& image, TImageReport& report)
{
    std::string sError;
    if (!load_file(sFile, image, sError)) {
        print_error(sFile + ": " + sError + "; nothing was sent");
        return EOutcome::ImageInvalid;
    }
    report = inspect_image(image);
    if (!report.fValid) {
        print_error(sFile + ": not a valid image: " + verdict_text(report) + "; nothing was sent");
        return EOutcome::ImageInvalid;
    }
    return EOutcome::Ok;
}

// The listing's entry of module `nModule`: a module that does not answer
// the listing is not written.
EOutcome find_in_listing(const TExchangeAccess& access, int nModule, TModuleEntry& entry)
{
    std::vector<TModuleEntry> modules;
    std::string sError;
    EOutcome outcome = list_modules(access, modules, sError);
    if (outcome != EOutcome::Ok) {
        print_error(sError + "; nothing was written");
        return outcome;
    }
    for (const TModuleEntry& m : modules) {
        if (m.nModule == nModule) {
            entry = m;
            return EOutcome::Ok;
        }
    }
    print_error("module " + std::to_string(nModule) + " did not answer the listing of " +
                access.target.text() + "; nothing was written");
    return EOutcome::Unreachable;
}

// Asks the operator, with the image and the module's own listing in view.
EOutcome confirm_write(const TRestoreArgs& args, const TExchangeAccess& access, int nModule,
                       const TBytes& image, const TImageReport& report, const TModuleEntry& entry)
{
    std::string question = "Write " + args.sFile + " (" + std::to_string(image.size()) +
                           " bytes, time stamp " + clock_text(report.head.time) + ") into module " +
                           std::to_string(nModule) + " (" + entry.sType + " version " +
                           entry.sVersion + ", configured " +
                           (entry.fConfigured ? entry.iso_time() : std::string("absent")) +
                           ") of " + access.target.text() + "?";
    if (confirm(question, nModule))
        return EOutcome::Ok;
    print_error("not confirmed; nothing was written");
    return EOutcome::Usage;
}

// Reads the module back into `readBack` and compares it with `image`, byte
// for byte.
EOutcome verify_written(const TExchangeAccess& access, int nModule, const TRestoreArgs& args,
                        const TBytes& image, const std::string& readBack)
{
    std::string sError;
    EOutcome outcome;
    {
        CTerminalDisplay display;
        outcome = read_module(
            access, nModule, readBack,
            [&](const TProgress& p) { display.show_transfer("verify", p); }, sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error("module " + std::to_string(nModule) +
                    " was written, but reading it back failed: " + sError);
        // A module that gives back an invalid image does not hold what it was given.
        return outcome == EOutcome::ImageInvalid ? EOutcome::VerifyMismatch : outcome;
    }
    TBytes back;
    if (!load_file(readBack, back, sError)) {
        print_error("cannot read the image read back: " + sError);
        return EOutcome::LocalError;
    }
    TImageDiff d = diff_images(image, back);
    if (!d.identical()) {
        print_error("verification failed: module " + std::to_string(nModule) +
                    " holds other bytes than " + args.sFile + " from offset " +
                    offset_text(d.ranges.front().nFirst) + " on (" + std::to_string(d.nBytes) +
                    " bytes differ; read back " + std::to_string(back.size()) + " of " +
                    std::to_string(image.size()) + ")");
        return EOutcome::VerifyMismatch;
    }
    return EOutcome::Ok;
}

EOutcome run_restore(const TCtlOptions& ctl, const TRestoreArgs& args)
{
    std::string sError;
    int nModule = 0;
    if (!parse_module_number(args.sModule, nModule, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    TBytes image;
    TImageReport report;
    EOutcome outcome = load_checked_image(args.sFile, image, report);
    if (outcome != EOutcome::Ok)
        return outcome;
    bool fAsk = !args.fYes;
    if (fAsk && isatty(0) != 1) {
        print_error("refusing to write module " + std::to_string(nModule) +
                    " unconfirmed: standard input is not a terminal; pass --yes to confirm");
        return EOutcome::Usage;
    }
    TExchangeAccess access;
    if (!prepare_access(ctl, args.sTarget, access, outcome))
        return outcome;
    // What is written is the copy that was checked, whatever happens to the
    // operator's file meanwhile.
    CScratchDir scratch;
    if (!scratch.ok()) {
        print_error("cannot make a temporary directory: " + scratch.error());
        return EOutcome::LocalError;
    }
    std::string sent = scratch.file("image.bin");
    if (!write_private_file(sent, image, sError)) {
        print_error(sError);
        return EOutcome::LocalError;
    }

    TModuleEntry entry;
    outcome = find_in_listing(access, nModule, entry);
    if (outcome == EOutcome::Ok && fAsk)
        outcome = confirm_write(args, access, nModule, image, report, entry);
    if (outcome != EOutcome::Ok)
        return outcome;
    {
        CTerminalDisplay display;
        outcome = write_module(
            access, nModule, sent, [&](const TProgress& p) { display.show_transfer("write", p); },
            sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error("writing module " + std::to_string(nModule) + " failed: " + sError);
        return outcome;
    }
    if (args.fNoVerify) {
        std::printf("written: module %d of %s took the %zu bytes of %s (not verified)\n", nModule,
                    access.target.text().c_str(), image.size(), args.sFile.c_str());
        return EOutcome::Ok;
    }
    outcome = verify_written(access, nModule, args, image, scratch.file("readback.bin"));
    if (outcome != EOutcome::Ok)
        return outcome;
    std::printf("verified: module %d of %s holds the %zu bytes of %s\n", nModule,
                access.target.text().c_str(), image.size(), args.sFile.c_str());
    return EOutcome::Ok;
}

} // namespace

void add_restore_command(CLI::App& app, TCtlOptions& ctl)
{
    auto args = std::make_shared<TRestoreArgs>();
    CLI::App* restore = app.add_subcommand(
        "restore", "write an image into a module, after checking it and asking, then read the "
                   "module back and compare");
    restore->add_option("HOST[:PORT]", args->sTarget, "the exchange's communication server")
        ->required();
    restore->add_option("MODULE", args->sModule, "module number, 0 to 254")->required();
    restore->add_option("FILE", args->sFile, "the image to write")->required();
    restore->add_flag("-y,--yes", args->fYes, "write without asking (needed without a terminal)");
    restore->add_flag("--no-verify", args->fNoVerify, "do not read the module back");
    restore->callback([&ctl, args] { ctl.outcome = run_restore(ctl, *args); });
}
