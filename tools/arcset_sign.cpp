// arcset keygen and arcset sign: key pairs and detached signatures in
// minisign's formats (archive/signing.h), so that what arcset signs checks
// with `minisign -V`, and a key minisign made signs here.
#include "tools/arcset_commands.h"

#include "archive/bounded_file.h"
#include "archive/set_signature.h"
#include "archive/set_toc.h"
#include "archive/signing.h"
#include "tools/floppy_image.h"
#include "tools/set_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// minisign's bound on a passphrase.
constexpr std::size_t passphrase_max = 1024;

int fail(const std::string &message)
{
    std::fprintf(stderr, "arcset: %s\n", message.c_str());
    return 1;
}

// Reads at most max bytes of path into *out; false with the reason, which
// names the file, in *why, also for a longer file.
bool read_bounded(const std::string &path, std::size_t max, std::string *out, std::string *why)
{
    if (read_bounded_file(path, max, out, why))
        return true;
    *why = path + ": " + *why;
    return false;
}

// Writes text to path with mode, through a temporary name beside it, so
// that a failure leaves no half key.  Without replace an existing path is
// left alone and refused.
bool write_file(const std::string &path, const std::string &text, mode_t mode, bool replace, std::string *why)
{
    std::string partial = path + ".arcset-" + std::to_string(getpid());
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *why = partial + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bool good = done == text.size() && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && good) {
        good = false;
        saved = errno;
    }
    if (good) {
        if (replace)
            good = rename(partial.c_str(), path.c_str()) == 0;
        else {
            // link fails where path exists: no window in which another
            // file could be replaced.
            good = link(partial.c_str(), path.c_str()) == 0;
        }
        saved = errno;
    }
    unlink(partial.c_str());
    if (!good) {
        *why = path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

// The terminal's settings while the passphrase is typed without echo, to
// be given back when an interrupt ends the program.
termios saved_terminal;
volatile std::sig_atomic_t terminal_changed = 0;

void restore_terminal_and_die(int signal_number)
{
    if (terminal_changed)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// One line of standard input, without its end: false at the end of the
// input before a line, or for a line over the bound.
bool read_line(std::string *line)
{
    line->clear();
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line->empty();
        if (c == '\n')
            break;
        if (line->size() >= passphrase_max)
            return false;
        *line += c;
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// Asks for the passphrase: on the terminal without echo when standard
// input is one (twice when confirm), else as the first line of standard
// input, as a build machine pipes it.
bool read_passphrase(const char *prompt, bool confirm, std::string *out, std::string *why)
{
    if (!isatty(STDIN_FILENO)) {
        if (!read_line(out)) {
            *why = "no passphrase on standard input (one line, at most " + std::to_string(passphrase_max) + " bytes)";
            return false;
        }
        return true;
    }
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        *why = std::string("cannot set the terminal: ") + std::strerror(errno);
        return false;
    }
    termios quiet = saved_terminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    struct sigaction action {}, old_int {}, old_term {};
    action.sa_handler = restore_terminal_and_die;
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    terminal_changed = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::string again;
    std::fprintf(stderr, "%s: ", prompt);
    bool good = read_line(out);
    if (good && confirm) {
        std::fprintf(stderr, "%s, again: ", prompt);
        good = read_line(&again);
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    terminal_changed = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    if (!good) {
        *why = "no passphrase read (at most " + std::to_string(passphrase_max) + " bytes)";
        return false;
    }
    if (confirm && again != *out) {
        *why = "the two passphrases differ";
        return false;
    }
    return true;
}

std::string base_name(const std::string &path)
{
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int arcset_keygen(const keygen_options &options)
{
    struct stat st;
    if (!options.force) {
        for (const std::string *path : {&options.public_key, &options.secret_key})
            if (lstat(path->c_str(), &st) == 0)
                return fail(*path + " exists (--force replaces it)");
    }
    std::string passphrase, why;
    if (!options.no_passphrase) {
        if (!read_passphrase("Passphrase for the new secret key", true, &passphrase, &why))
            return fail(why);
        if (passphrase.empty())
            return fail("the passphrase is empty (--no-passphrase makes a key without one)");
    }
    secret_key secret;
    public_key pub;
    if (!make_key_pair(&secret, &pub))
        return fail("libsodium could not start");
    std::string secret_text;
    if (!secret_key_text(secret, options.no_passphrase ? nullptr : &passphrase, &secret_text, &why))
        return fail(why);
    wipe_secret(&passphrase);
    if (!write_file(options.secret_key, secret_text, 0600, options.force, &why) ||
        !write_file(options.public_key, public_key_text(pub), 0644, options.force, &why))
        return fail(why);
    wipe_secret(&secret_text);
    std::printf("key id %s\npublic key %s\nsecret key %s (%s)\n", key_id_text(pub.id).c_str(),
                options.public_key.c_str(), options.secret_key.c_str(),
                options.no_passphrase ? "not encrypted" : "encrypted with the passphrase");
    return 0;
}

namespace {

// Opens the secret key file at path, asking for its passphrase when it is
// encrypted.
bool load_secret_key(const std::string &path, secret_key *out, std::string *why)
{
    std::string text;
    if (!read_bounded(path, key_file_max, &text, why))
        return false;
    sealed_secret_key sealed;
    if (!parse_secret_key(text, &sealed, why)) {
        *why = path + ": not a secret key: " + *why;
        return false;
    }
    std::string passphrase;
    if (sealed.encrypted && !read_passphrase("Passphrase", false, &passphrase, why))
        return false;
    bool opened = open_secret_key(sealed, passphrase, out, why);
    wipe_secret(&passphrase);
    if (!opened)
        *why = path + ": " + *why;
    return opened;
}

std::string default_trusted_comment(const std::string &file_name)
{
    // As minisign writes it; SOURCE_DATE_EPOCH fixes the time, so that the
    // same input signs to the same bytes.
    unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char *end = nullptr;
        errno = 0;
        unsigned long long n = std::strtoull(epoch, &end, 10);
        if (*epoch >= '0' && *epoch <= '9' && end && !*end && errno == 0)
            now = n;
    }
    return "timestamp:" + std::to_string(now) + "\tfile:" + file_name + "\thashed";
}

int sign_file(const std::string &path, const sign_options &options)
{
    std::string why, trusted, untrusted;
    if (!signature_comments(options, base_name(path), &trusted, &untrusted, &why))
        return fail(why);
    std::string message;
    // Whatever fits in memory: the files arcset signs are small.
    if (!read_bounded(path, std::size_t{1} << 31, &message, &why))
        return fail(why);
    secret_key secret;
    if (!load_secret_key(options.secret_key, &secret, &why))
        return fail(why);
    std::string text = signature_text(secret, reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                      trusted, untrusted);
    std::string signature_path = path + ".minisig";
    if (!write_file(signature_path, text, 0644, true, &why))
        return fail(why);
    std::printf("signed %s with key %s: %s\n", path.c_str(), key_id_text(secret.id).c_str(), signature_path.c_str());
    return 0;
}

}  // namespace

bool open_signing_key(const std::string &path, secret_key *key, std::string *why)
{
    return load_secret_key(path, key, why);
}

bool signature_comments(const sign_options &options, const std::string &file_name, std::string *trusted,
                        std::string *untrusted, std::string *why)
{
    *trusted = options.trusted_comment ? *options.trusted_comment : default_trusted_comment(file_name);
    *untrusted = options.untrusted_comment ? *options.untrusted_comment : "signature from arcset secret key";
    if (!comment_fits(*trusted, true)) {
        *why = "the trusted comment must be one line of at most " + std::to_string(trusted_comment_line_max - 17) +
               " bytes";
        return false;
    }
    if (!comment_fits(*untrusted, false)) {
        *why = "the untrusted comment must be one line of at most " + std::to_string(comment_line_max - 19) + " bytes";
        return false;
    }
    return true;
}

std::size_t signature_file_size(const std::string &trusted, const std::string &untrusted)
{
    // The four lines: the comments with their prefixes, the base64 of 74
    // and of 64 bytes.
    return 19 + untrusted.size() + 1 + 100 + 1 + 17 + trusted.size() + 1 + 88 + 1;
}

bool sign_table(const std::string &table_path, const secret_key &key, const std::string &trusted,
                const std::string &untrusted, std::string *signature, std::string *why)
{
    std::string table;
    if (!read_bounded(table_path, TOC_MAX_SIZE, &table, why))
        return false;
    *signature = signature_text(key, reinterpret_cast<const unsigned char *>(table.data()), table.size(), trusted,
                                untrusted);
    return true;
}

bool write_signature_file(const std::string &path, const std::string &text, std::string *why)
{
    return write_file(path, text, 0644, true, why);
}

namespace {

// Signs the table of contents of the set at path, and puts the signature
// beside it: in DISK1, or into DISK1's image.
int sign_set(const std::string &path, const sign_options &options)
{
    archive_set set;
    std::string why;
    if (!open_set(path, &set, &why))
        return fail(why);
    if (set.toc_path.empty())
        return fail(path + ": the set has no table of contents to sign (it was made with --no-toc, or DISK1 had no "
                           "room for one)");
    std::string toc_name = base_name(set.toc_shown);
    std::string trusted, untrusted;
    if (!signature_comments(options, toc_name, &trusted, &untrusted, &why))
        return fail(why);
    secret_key key;
    if (!load_secret_key(options.secret_key, &key, &why))
        return fail(why);
    std::string signature;
    if (!sign_table(set.toc_path, key, trusted, untrusted, &signature, &why))
        return fail(why);
    std::string shown = set.signature_shown.empty() ? set.toc_shown + ".minisig" : set.signature_shown;
    if (set.first_image.empty()) {
        std::string to = set.signature_path.empty() ? set.toc_path + ".minisig" : set.signature_path;
        if (!write_signature_file(to, signature, &why))
            return fail(why);
    } else {
        // The copy beside the table's, then into the image; a full image
        // (every volume but the last fills its own) has no room for it.
        std::string copy = set.toc_path + ".minisig";
        image_file file{copy, base_name(shown)};
        if (!write_signature_file(copy, signature, &why) || !add_to_floppy_image(set.first_image, file, &why))
            return fail(why + (set.volumes.size() > 1 ? " (a full DISK1 image keeps room for the signature only when "
                                                        "arcset create --sign makes it)"
                                                      : ""));
    }
    std::printf("signed %s with key %s: %s\n", set.toc_shown.c_str(), key_id_text(key.id).c_str(), shown.c_str());
    return 0;
}

}  // namespace

int arcset_sign(const sign_options &options)
{
    struct stat st;
    if (stat(options.target.c_str(), &st) != 0)
        return fail(options.target + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return sign_set(options.target, options);
    if (!S_ISREG(st.st_mode))
        return fail(options.target + ": neither a file nor a set");
    return sign_file(options.target, options);
}
