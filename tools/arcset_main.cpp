// arcset: builds, lists and verifies the archive sets the installer reads,
// and runs its LZW codec on .Z streams.  This file holds the command line.
#include "tools/arcset_commands.h"
#include "tools/floppy_image.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Turns the command line into calls of the arcset_ functions and passes their results on as the
// exit status. main takes the first word as the command and hands the rest to a run_ function,
// which looks for a help request, lets parse sort the words into a command_line, and checks counts
// and values before it calls the command. Wrong usage therefore ends with status 2 before any work
// on files begins. The usage texts and the option sets given to parse are separate, so a change to
// an option has to be made in both.
const char general_usage[] =
    "usage: arcset COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Builds, lists and verifies the archive sets of the installer.\n"
    "\n"
    "Commands:\n"
    "  create SRC_DIR OUT_DIR   write the set of SRC_DIR as OUT_DIR/DISK1/INSTALL.ARC, DISK2, ...\n"
    "  list SET                 show the members and the volumes of a set\n"
    "  verify SET               read a whole set as the installer would and report any damage\n"
    "  keygen PUBLIC_KEY SECRET_KEY  write a new key pair for signing (minisign's format)\n"
    "  sign FILE SECRET_KEY     write the signature FILE.minisig (minisign's format)\n"
    "  compress                 standard input to a .Z stream on standard output\n"
    "  decompress               a .Z stream on standard input to standard output\n"
    "\n"
    "SET is the directory that holds DISK1, DISK2, ... (folders or floppy images\n"
    "DISK1.IMG, DISK2.IMG, ...) or one volume file.\n"
    "Run 'arcset COMMAND --help' for the options of a command, 'arcset --version'\n"
    "for the version.\n"
    "Exit status: 0 done, 1 refused, failed or damage found, 2 wrong usage.\n";

// run_create does not set the defaults named here: a field whose option is absent keeps what
// create_options starts with. A changed default must be changed in this text too.
const char create_usage[] =
    "usage: arcset create SRC_DIR OUT_DIR [OPTIONS]\n"
    "\n"
    "Writes every directory and file under SRC_DIR as the members of a set:\n"
    "OUT_DIR/DISK1/INSTALL.ARC, OUT_DIR/DISK2/INSTALL.ARC, ... one volume a diskette.\n"
    "A file is compressed when that makes it smaller, else stored.  The same\n"
    "source always gives the same bytes.\n"
    "\n"
    "Options:\n"
    "  --volume-size SIZE  largest volume file: a byte count (at least 30720) or\n"
    "                      360K, 720K, 1.2M, 1.44M, 2.88M (default 1.44M, 1457664 bytes)\n"
    "  --name NAME         the volume file's name (default INSTALL.ARC)\n"
    "  --set-name TEXT     the set's name, shown when a further disk is read (65 characters)\n"
    "  --bits N            largest code width, 9 to 12 (default 12)\n"
    "  --no-block          compress without clear codes\n"
    "  --store             store every file without compressing it\n"
    "  --no-checksums      leave out the CRC-32 of every volume and member (by\n"
    "                      default they go into header bytes that readers without\n"
    "                      them skip); the set then has the plain layout\n"
    "  --no-toc            write no table of contents (INSTALL.TOC beside the first\n"
    "                      volume: the set's members, totals and the SHA-256 of each\n"
    "                      volume, by which the installer knows every disk exactly)\n"
    "  --installer PATH    copy the installer program into DISK1, named after the\n"
    "                      volume file (INSTALL for INSTALL.ARC); DISK1 then keeps\n"
    "                      room for it within SIZE\n"
    "  --installer-windows with --installer: copy its window module libinstaller-qt.so\n"
    "                      too (found beside it, or where it is installed), so that\n"
    "                      the installer opens windows; DISK1 keeps room for both\n"
    "  --images            write floppy images OUT_DIR/DISK1.IMG, DISK2.IMG, ...\n"
    "                      (FAT12, made with mtools) instead of folders; SIZE must be\n"
    "                      a preset, the image's format, and each volume fills its\n"
    "                      free space; the label is the set's name\n"
    "  --force             replace a set that OUT_DIR already holds\n"
    "  --max-refusals N    list at most N of the source's refused entries and count\n"
    "                      the rest (default: list them all)\n";

// The letters must agree with attribute_letters in arcset_inspect.cpp, which puts them in this
// order.
const char list_usage[] =
    "usage: arcset list SET\n"
    "\n"
    "Shows every member of the set: type, content size, stored size, whether it\n"
    "is compressed, local date and time (by TZ, as the installer sets them),\n"
    "attributes (R read-only, H hidden, S system, D directory, A archived) and\n"
    "name; then the totals, whether the set carries checksums, and the volumes.\n";

// The promise about status 0 rests on the last test in arcset_verify: no fault counted and the
// walk over the members complete.
const char verify_usage[] =
    "usage: arcset verify SET\n"
    "\n"
    "Reads every volume in order, checks each volume header, decodes every\n"
    "compressed member and compares its decoded size with its content size.\n"
    "In a set with checksums (the default of create) it also holds every\n"
    "volume and every member's content against its CRC-32; a mismatch names\n"
    "the diskette to replace (\"DISK2 is damaged: ...\").  Each damage is\n"
    "reported with its volume, offset and member.  In a set made with\n"
    "--no-checksums only the structure can be checked: changed bytes of a\n"
    "stored member, and changes that keep a compressed member's size, cannot\n"
    "be found.\n"
    "Exit status 0 only when the set is whole.\n";

// The file mode, the second prompt and the reading of piped input are done in arcset_sign.cpp, so
// this text has to follow changes there.
const char keygen_usage[] =
    "usage: arcset keygen PUBLIC_KEY SECRET_KEY [--no-passphrase] [--force]\n"
    "\n"
    "Writes a new Ed25519 key pair in minisign's format: the public key file,\n"
    "which those who install a set trust, and the secret key file (mode 0600),\n"
    "which signs.  The secret key is encrypted with a passphrase as minisign\n"
    "encrypts it (scrypt, 1 GiB of memory for some seconds), asked for twice\n"
    "on the terminal, or read as the first line of standard input when that is\n"
    "not a terminal.  Shows the key id as minisign shows it.\n"
    "\n"
    "Options:\n"
    "  --no-passphrase  leave the secret key unencrypted (for build machines that\n"
    "                   keep it safe otherwise)\n"
    "  --force          replace key files that exist\n";

// The <tab> stands for the real tab character that default_trusted_comment puts between its three
// fields.
const char sign_usage[] =
    "usage: arcset sign FILE SECRET_KEY [OPTIONS]\n"
    "\n"
    "Signs FILE with the secret key (from arcset keygen or minisign -G) and\n"
    "writes the signature FILE.minisig in minisign's format, which\n"
    "'minisign -Vm FILE -p PUBLIC_KEY' checks.  The passphrase of an encrypted\n"
    "key is asked for on the terminal, or read as the first line of standard\n"
    "input when that is not a terminal.\n"
    "\n"
    "Options:\n"
    "  --trusted-comment TEXT    the signed comment (default, as minisign's:\n"
    "                            timestamp:SECONDS<tab>file:NAME<tab>hashed, the\n"
    "                            time from SOURCE_DATE_EPOCH when it is set)\n"
    "  --untrusted-comment TEXT  the comment that is not signed\n";

// The default of 16 is set in run_compress. It is wider than the 12 that create allows, so a
// stream meant for the installer needs --bits 12.
const char compress_usage[] =
    "usage: arcset compress [--bits N] [--no-block] < FILE > FILE.Z\n"
    "\n"
    "Compresses standard input to standard output in the .Z format with the\n"
    "installer's codec.\n"
    "\n"
    "Options:\n"
    "  --bits N     largest code width, 9 to 16 (default 16; the installer reads 12)\n"
    "  --no-block   no clear codes\n";

// There is no option for the code width, because a .Z stream names its largest width in its own
// header.
const char decompress_usage[] =
    "usage: arcset decompress < FILE.Z > FILE\n"
    "\n"
    "Decompresses a .Z stream (codes of up to 16 bits) from standard input to\n"
    "standard output by the installer's rules.\n";

// What parse found, sorted but not yet judged: whether the values make sense and how many
// positional arguments are right is for each run_ function to check.
struct command_line {
    std::vector<std::string> positional;
    // Keyed by the option's name with its dashes. Code here asks count() before it uses [], since
    // [] on an absent option would add an empty value. A value can also be empty when given, as in
    // --name=.
    std::map<std::string, std::string> values;
    // Being a set, it takes a repeated flag without effect.
    std::set<std::string> flags;
};

// A null command means that none was recognized, so the hint points to the general help. The 2 is
// returned for the caller to pass straight on; it keeps wrong usage apart from the 1 of a command
// that ran and failed.
int usage_error(const char *command, const std::string &message)
{
    std::fprintf(stderr, "arcset: %s\n", message.c_str());
    if (command)
        std::fprintf(stderr, "Try 'arcset %s --help'.\n", command);
    else
        std::fprintf(stderr, "Try 'arcset --help'.\n");
    return 2;
}

// Splits args into positional arguments, options with a value (--opt V or
// --opt=V) and flags.  Returns an empty text, or what is wrong.
std::string parse(const std::vector<std::string> &args, const std::set<std::string> &with_value,
                  const std::set<std::string> &flags, command_line *out)
{
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // An empty argument and a lone dash are shorter than two characters and so count as
        // positional. That is how an empty path can get as far as the tests in run_create and
        // run_keygen.
        if (options_done || a.size() < 2 || a[0] != '-' || a == "-") {
            out->positional.push_back(a);
            continue;
        }
        // The first -- is dropped and makes all that follows positional, so a path that begins
        // with a dash can be given after it.
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool has_value = false;
        std::size_t eq = a.find('=');
        // Only words with two dashes are split, and at the first equals sign: --set-name=A=B gives
        // the value A=B. A word such as -x=1 stays whole and is reported as unknown under that
        // full name.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        if (with_value.count(name)) {
            if (!has_value) {
                if (i + 1 >= args.size())
                    return "option " + name + " needs a value";
                // The next word is the value whatever it looks like, so --set-name --store names
                // the set "--store". Moving i on keeps that word from being read again as an
                // option.
                value = args[++i];
            }
            // A repeated option keeps its last value: --bits 9 --bits 11 leaves 11.
            out->values[name] = value;
        } else if (flags.count(name)) {
            // Without this test --force=no would switch the flag on.
            if (has_value)
                return "option " + name + " takes no value";
            out->flags.insert(name);
        } else {
            return "unknown option " + name;
        }
    }
    // Empty means success, so every error text above has to be non-empty.
    return "";
}

// Takes plain decimal digits, with no sign and no spaces, and both bounds are allowed values. *out
// is written only on success, so a default that the caller put there survives a refusal.
bool parse_int(const std::string &text, int low, int high, int *out)
{
    // Six digits end at 999999, so the sum below cannot overflow a 32-bit int. Leading zeros count
    // towards the six.
    if (text.empty() || text.size() > 6)
        return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // For "12" n becomes 1, then 1 * 10 + 2 = 12.
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high)
        return false;
    *out = n;
    return true;
}

// The run_ functions ask this before parse, so help is shown even when other options are wrong or
// arguments are missing. The search ends at --, after which --help is an ordinary argument.
bool wants_help(const std::vector<std::string> &args)
{
    for (const std::string &a : args) {
        if (a == "--")
            return false;
        if (a == "--help" || a == "-h")
            return true;
    }
    return false;
}

// Help that was asked for goes to standard output with status 0, unlike the messages of
// usage_error. fputs prints the text as it stands, so a percent sign in it needs no doubling.
int help(const char *text)
{
    std::fputs(text, stdout);
    return 0;
}

int run_create(const std::vector<std::string> &args)
{
    if (wants_help(args))
        return help(create_usage);
    command_line cl;
    // An option in the first set takes the next word as its value, and one in the second set takes
    // none. Moving a name between them changes how the words after it are read.
    std::string wrong = parse(args, {"--volume-size", "--name", "--set-name", "--bits", "--installer", "--max-refusals"},
                              {"--no-block", "--store", "--force", "--images", "--no-checksums",
                               "--installer-windows", "--no-toc"}, &cl);
    if (!wrong.empty())
        return usage_error("create", wrong);
    if (cl.positional.size() != 2)
        return usage_error("create", cl.positional.size() < 2 ? "create needs SRC_DIR and OUT_DIR"
                                                               : "create takes only SRC_DIR and OUT_DIR");
    create_options o;
    o.source = cl.positional[0];
    o.out_dir = cl.positional[1];
    if (o.source.empty() || o.out_dir.empty())
        return usage_error("create", "SRC_DIR and OUT_DIR must not be empty");
    if (cl.values.count("--volume-size")) {
        auto size = parse_volume_size(cl.values["--volume-size"]);
        if (!size)
            return usage_error("create", "--volume-size takes a byte count or 360K, 720K, 1.2M, 1.44M, 2.88M, not '" +
                                             cl.values["--volume-size"] + "'");
        o.volume_size = *size;
        // The typed text is kept beside the number, because --images looks the diskette format up
        // by its name.
        o.preset = cl.values["--volume-size"];
    }
    o.images = cl.flags.count("--images") > 0;
    // This must come after --volume-size is handled, as it tests the final preset. Without that
    // option it tests the preset that create_options starts with.
    if (o.images && !floppy_geometry_named(o.preset))
        return usage_error("create", "with --images, --volume-size takes a diskette format (360K, 720K, 1.2M, 1.44M, "
                                     "2.88M), not the byte count '" + o.preset + "'");
    if (cl.values.count("--name")) {
        o.volume_name = cl.values["--name"];
        // The name has to be a single file name within the disk's folder: a slash would lead to
        // another directory, and "." and ".." are directories themselves.
        if (o.volume_name.empty() || o.volume_name.find('/') != std::string::npos || o.volume_name == "." ||
            o.volume_name == "..")
            return usage_error("create", "--name takes a file name, not '" + o.volume_name + "'");
    }
    if (cl.values.count("--set-name"))
        o.set_name = cl.values["--set-name"];
    // The number goes straight into o.bits; if the text is refused, the function returns and o is
    // not used.
    if (cl.values.count("--bits") && !parse_int(cl.values["--bits"], 9, 12, &o.bits))
        return usage_error("create", "--bits takes 9 to 12, not '" + cl.values["--bits"] + "'");
    if (cl.values.count("--installer")) {
        o.installer = cl.values["--installer"];
        // Refusing an empty path here lets the test for --installer-windows below read an empty
        // o.installer as the option not having been given.
        if (o.installer.empty())
            return usage_error("create", "--installer needs a path");
    }
    o.installer_windows = cl.flags.count("--installer-windows") > 0;
    if (o.installer_windows && o.installer.empty())
        return usage_error("create", "--installer-windows goes with --installer");
    // The --no- options are turned round: the field is true unless the flag is present. The same
    // holds for checksums and toc below.
    o.block_mode = !cl.flags.count("--no-block");
    o.store = cl.flags.count("--store") > 0;
    if (cl.values.count("--max-refusals")) {
        int n = 0;
        // The upper bound is the largest number that parse_int can take in its six digits. Zero is
        // allowed and lists no entry, only the count.
        if (!parse_int(cl.values["--max-refusals"], 0, 999999, &n))
            return usage_error("create", "--max-refusals takes a count, not '" + cl.values["--max-refusals"] + "'");
        o.max_refusals = static_cast<std::size_t>(n);
    }
    o.force = cl.flags.count("--force") > 0;
    o.checksums = !cl.flags.count("--no-checksums");
    o.toc = !cl.flags.count("--no-toc");
    return arcset_create(o);
}

int run_keygen(const std::vector<std::string> &args)
{
    if (wants_help(args))
        return help(keygen_usage);
    command_line cl;
    std::string wrong = parse(args, {}, {"--no-passphrase", "--force"}, &cl);
    if (!wrong.empty())
        return usage_error("keygen", wrong);
    if (cl.positional.size() != 2)
        return usage_error("keygen", "keygen takes PUBLIC_KEY and SECRET_KEY");
    keygen_options o;
    o.public_key = cl.positional[0];
    o.secret_key = cl.positional[1];
    // One path for both is refused because arcset_keygen writes the secret key first and the
    // public key after it: with --force the second would replace the first.
    if (o.public_key.empty() || o.secret_key.empty() || o.public_key == o.secret_key)
        return usage_error("keygen", "PUBLIC_KEY and SECRET_KEY must be two paths");
    o.no_passphrase = cl.flags.count("--no-passphrase") > 0;
    o.force = cl.flags.count("--force") > 0;
    return arcset_keygen(o);
}

int run_sign(const std::vector<std::string> &args)
{
    if (wants_help(args))
        return help(sign_usage);
    command_line cl;
    std::string wrong = parse(args, {"--trusted-comment", "--untrusted-comment"}, {}, &cl);
    if (!wrong.empty())
        return usage_error("sign", wrong);
    if (cl.positional.size() != 2)
        return usage_error("sign", "sign takes FILE and SECRET_KEY");
    sign_options o;
    // The target may also be a directory. arcset_sign then takes it as a set and signs its table
    // of contents.
    o.target = cl.positional[0];
    o.secret_key = cl.positional[1];
    // The comments are set only when their options are given, because signature_comments puts its
    // default in place of an absent one but takes an empty text as it is.
    if (cl.values.count("--trusted-comment"))
        o.trusted_comment = cl.values["--trusted-comment"];
    if (cl.values.count("--untrusted-comment"))
        o.untrusted_comment = cl.values["--untrusted-comment"];
    return arcset_sign(o);
}

// Runs a command whose only argument is a set. The command's name is used in the messages and in
// the hint, so it must be the word the user types.
int run_set_command(const char *command, const char *usage, const std::vector<std::string> &args,
                    int (*run)(const std::string &))
{
    if (wants_help(args))
        return help(usage);
    command_line cl;
    std::string wrong = parse(args, {}, {}, &cl);
    if (!wrong.empty())
        return usage_error(command, wrong);
    // Gives, for example, "list needs SET" or "list takes one SET". The std::string is needed
    // because two character pointers cannot be joined with +.
    if (cl.positional.size() != 1)
        return usage_error(command, std::string(command) + (cl.positional.empty() ? " needs SET" : " takes one SET"));
    return run(cl.positional[0]);
}

int run_compress(const std::vector<std::string> &args)
{
    if (wants_help(args))
        return help(compress_usage);
    command_line cl;
    std::string wrong = parse(args, {"--bits"}, {"--no-block"}, &cl);
    if (!wrong.empty())
        return usage_error("compress", wrong);
    // A file name is refused, not ignored: otherwise the command would go on to read standard
    // input while the user expects it to read the file.
    if (!cl.positional.empty())
        return usage_error("compress", "compress reads standard input and takes no file");
    int bits = 16;
    // Without --bits parse_int is not called and 16 stays. The range reaches 16 here, while create
    // stops at 12.
    if (cl.values.count("--bits") && !parse_int(cl.values["--bits"], 9, 16, &bits))
        return usage_error("compress", "--bits takes 9 to 16, not '" + cl.values["--bits"] + "'");
    return arcset_compress(bits, !cl.flags.count("--no-block"));
}

int run_decompress(const std::vector<std::string> &args)
{
    if (wants_help(args))
        return help(decompress_usage);
    command_line cl;
    std::string wrong = parse(args, {}, {}, &cl);
    if (!wrong.empty())
        return usage_error("decompress", wrong);
    // As with compress, input comes only from standard input, so a file name is an error.
    if (!cl.positional.empty())
        return usage_error("decompress", "decompress reads standard input and takes no file");
    return arcset_decompress();
}

}  // namespace

int main(int argc, char **argv)
{
    // Leaves out argv[0], the program's own name. With no further words the range is empty.
    std::vector<std::string> args(argv + 1, argv + argc);
    // This test must come before front(), which is undefined on an empty vector.
    if (args.empty())
        return usage_error(nullptr, "no command given");
    // A copy and not a reference, since the erase below removes the element it came from.
    std::string command = args.front();
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help")
        return help(general_usage);
    // The compiler joins adjacent string literals, so INSTALLER_VERSION has to be a macro that
    // expands to one.
    if (command == "--version")
        return help("arcset " INSTALLER_VERSION "\n");
    if (command == "create")
        return run_create(args);
    if (command == "list")
        return run_set_command("list", list_usage, args, arcset_list);
    if (command == "verify")
        return run_set_command("verify", verify_usage, args, arcset_verify);
    if (command == "keygen")
        return run_keygen(args);
    if (command == "sign")
        return run_sign(args);
    if (command == "compress")
        return run_compress(args);
    if (command == "decompress")
        return run_decompress(args);
    // Commands match only when written in full, and the command has to come first: "arcset --force
    // create" ends here with --force as the unknown command.
    return usage_error(nullptr, "unknown command '" + command + "'");
}
