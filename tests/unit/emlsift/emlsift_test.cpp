// emlsift run as its callers run it: argv items, standard input from /dev/null, the JSON and the
// extracted files read back the way the backup and the mail browser read them.
#include <fcntl.h>
#include <glib.h>
#include <json-c/json.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The child's environment is built from this list in Run, with any GWSSIM_ROOT already set here
// dropped so the fixture's value is the only one the tool sees.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Deleter for JsonPtr: it drops the reference json_tokener_parse returned, and unique_ptr calls it
// only for a non-null pointer, so a failed parse leaves nothing to release.
struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// status stays -1 when the tool cannot be started or ends by a signal rather than an exit; out and
// err stay empty when the spawn fails.
struct Run_Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Read_File(const fs::path& p) {
  // Binary mode keeps CR and NUL bytes as they are on disk; a file that cannot be opened reads
  // back as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write_File(const fs::path& p, const std::string& bytes) {
  // Opened with truncation and in binary mode, so the CRLF and raw bytes of the mails reach the
  // file exactly as written.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Base64 in 76-column lines, as mailers write it.
std::string Base64_Lines(const std::string& bytes) {
  // The encoded text is copied into a std::string at once so the GLib buffer can be freed before
  // slicing.
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string flat = encoded;
  g_free(encoded);
  std::string out;
  // Each slice of at most 76 characters gets its own CRLF; the 28 bytes of kPdf encode to 40
  // characters, so that part is one line.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// What the download action does with the tool's output: the first double-quoted text.
std::string First_Quoted(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  // At least one non-quote character is needed, so an empty pair "" is skipped; the regex is
  // static and compiled once for every call.
  static const std::regex quoted("\"([^\"]+)\"");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, quoted)) return m[1];
  }
  // No quoted text in any line gives an empty name, which then fails the name comparisons rather
  // than the lookup of a file.
  return {};
}

// The length is given because the literal holds a NUL after its first nine bytes; built from a
// plain pointer it would stop there.
const std::string kPdf = std::string("%PDF-1.4\n\x00\x01\xff\xfe binary\r\n%%EOF\n", 28);

// multipart/mixed: a quoted-printable body, a base64 PDF, a quoted-printable text attachment;
// encoded-word subject, quoted display name, a lower-case header name, repeated and folded headers.
std::string Mixed_Mail() {
  // Expected results: two attachments, report.pdf at index 0 and notes.txt at index 1; the soft
  // line breaks join the quoted-printable lines, so the body text reads "with a soft break." and
  // the notes read "naïve notes".
  return "Received: from a.example by b.example; Mon, 4 Mar 2024 10:00:00 +0000\r\n"
         "Received: from c.example by a.example; Mon, 4 Mar 2024 09:59:59 +0000\r\n"
         "From: \"Doe, Jane\" <jane@example.com>\r\n"
         "to: =?ISO-8859-1?Q?Ren=E9_Dupont?= <rene@example.org>\r\n"
         "Subject: =?UTF-8?B?UXVhcnRhbHNiZXJpY2h0IMOcYmVyc2ljaHQ=?=\r\n"
         " =?UTF-8?Q?_f=C3=BCr_Q3?=\r\n"
         "Date: Mon, 4 Mar 2024 10:00:00 +0100\r\n"
         "X-Note: first\r\n"
         "x-note: second\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "--outer\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Caf=C3=A9 au lait, with a soft=\r\n"
         " break.\r\n"
         "--outer\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Base64_Lines(kPdf) +
         "--outer\r\n"
         "Content-Type: text/plain; charset=utf-8; name=\"notes.txt\"\r\n"
         "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "na=C3=AFve=\r\n"
         " notes\r\n"
         "--outer--\r\n";
}

// An HTML attachment first, then the real body inside a nested multipart/alternative in
// Latin-1, an inline image with a Content-ID, and an RFC 2231 non-ASCII name in two pieces.
std::string Nested_Mail() {
  // The first part is an HTML attachment, so the body cannot be taken as the first HTML part by
  // position alone; its attachments in walk order are that nameless HTML part, the inline logo
  // with its Content-ID, and the two-piece RFC 2231 name.
  return "From: ann@example.com\r\n"
         "Subject: nested\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
         "\r\n"
         "--m\r\n"
         "Content-Type: text/html; charset=utf-8\r\n"
         "Content-Disposition: attachment\r\n"
         "\r\n"
         "<p>not the body</p>\r\n"
         "--m\r\n"
         "Content-Type: multipart/related; boundary=\"r\"\r\n"
         "\r\n"
         "--r\r\n"
         "Content-Type: multipart/alternative; boundary=\"a\"\r\n"
         "\r\n"
         "--a\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "Gr=FC=DFe\r\n"
         "--a\r\n"
         "Content-Type: text/html; charset=iso-8859-1\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "\r\n"
         "<p>Gr=FC=DFe <img alt=3D\"logo.png\" src=3D\"cid:logo@x\"></p>\r\n"
         "--a--\r\n"
         "--r\r\n"
         "Content-Type: image/png; name=\"logo.png\"\r\n"
         "Content-Disposition: inline; filename=\"logo.png\"\r\n"
         "Content-ID: <logo@x>\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Base64_Lines("PNGDATA") +
         "--r--\r\n"
         "--m\r\n"
         "Content-Type: text/plain\r\n"
         "Content-Disposition: attachment;\r\n"
         " filename*0*=UTF-8''%E6%97%A5%E6%9C%AC;\r\n"
         " filename*1*=%E8%AA%9E.txt\r\n"
         "\r\n"
         "nihongo\r\n"
         "--m--\r\n";
}

// The forwarded mail is expected to be extracted byte for byte as this text, and its Subject gives
// the extracted file the name "Original offer.eml".
const std::string kInnerMail =
    "From: bob@example.com\r\n"
    "Subject: Original offer\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"in\"\r\n"
    "\r\n"
    "--in\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "inner body\r\n"
    "--in\r\n"
    "Content-Type: application/octet-stream; name=\"inner.bin\"\r\n"
    "Content-Disposition: attachment; filename=\"inner.bin\"\r\n"
    "\r\n"
    "inner bytes\r\n"
    "--in--\r\n";

// A forwarded mail attached as message/rfc822, without a file name of its own.
std::string Forward_Mail() {
  // The CRLF after kInnerMail belongs to the closing boundary, so the attached mail's bytes end
  // exactly where kInnerMail ends.
  return "From: carl@example.com\r\n"
         "Subject: Fwd: offer\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"f\"\r\n"
         "\r\n"
         "--f\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "see attached\r\n"
         "--f\r\n"
         "Content-Type: message/rfc822\r\n"
         "\r\n" +
         kInnerMail +
         "\r\n"
         "--f--\r\n";
}

// The closing boundary is the file's last line, with no line break after it: the CRLF before
// it still belongs to the boundary, not to the last part. The second part ends in a CR of its own.
std::string Unterminated_Close_Mail() {
  // Expected: "ends in CR\r" for the first part, one CR left after the boundary's CRLF is taken
  // off, and "line one\r\nlast \xe9 line" for the last part.
  return "From: fay@example.com\r\n"
         "Subject: raw parts\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"u\"\r\n"
         "\r\n"
         "--u\r\n"
         "Content-Type: application/octet-stream; name=\"first.bin\"\r\n"
         "Content-Transfer-Encoding: binary\r\n"
         "\r\n"
         "ends in CR\r\r\n"
         "--u\r\n"
         "Content-Type: application/octet-stream; name=\"last.bin\"\r\n"
         "Content-Transfer-Encoding: 8bit\r\n"
         "\r\n"
         "line one\r\nlast \xe9 line\r\n"
         "--u--";
}

// An attached mail whose own text GMime would write anew: LF line ends inside a CRLF mail, blanks
// after its boundary lines, an odd header form. It is extracted as the bytes stand.
const char kRawInner[] =
    "From:   odd@example.com\n"
    "Subject: as it stands\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"r\"\n"
    "\n"
    "preamble\n"
    "--r   \n"
    "Content-Type: text/plain\n"
    "\n"
    "kept\r\n"
    "--r--  \n"
    "epilogue";

// The message/rfc822 part carries name="raw.eml", which is the name expected for it, and its
// expected bytes are kRawInner unchanged.
std::string Raw_Forward_Mail() {
  return "From: gus@example.com\r\n"
         "Subject: Fwd: raw\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"g\"\r\n"
         "\r\n"
         "--g\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "see attached\r\n"
         "--g\r\n"
         "Content-Type: message/rfc822; name=\"raw.eml\"\r\n"
         "\r\n" +
         std::string(kRawInner) +
         "\r\n"
         "--g--\r\n";
}

// A single text/plain part in windows-1252 with no attachments: the HTML member is expected empty
// and the text converted to UTF-8.
std::string Plain_Mail() {
  return "From: dan@example.com\r\n"
         "Subject: plain\r\n"
         "Content-Type: text/plain; charset=windows-1252\r\n"
         "\r\n"
         "\x93quoted\x94 text\r\n";
}

// RFC 2231 form of a parameter value: every byte outside [A-Za-z0-9._-] percent-encoded.
std::string Rfc2231(const std::string& value) {
  // Each byte outside the kept set becomes "%" and two upper-case hex digits, high nibble first: a
  // slash (0x2F) becomes "%2F", a space "%20"; every byte of a multi-byte UTF-8 character is
  // encoded.
  static const char hex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (unsigned char c : value) {
    // g_ascii_isalnum accepts only ASCII letters and digits, so no byte above 0x7F is ever passed
    // through as it is.
    if (g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One attachment per hostile name, holding its own name as content. The line break before a
// boundary belongs to the boundary, so parts end without one.
std::string Hostile_Names_Mail(const std::vector<std::string>& names) {
  // Part i carries names[i] as both its file name and its content, with no transfer encoding, so
  // extracting index i must give back the raw name as the file's bytes.
  std::string mail =
      "From: eve@example.com\r\n"
      "Subject: names\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"h\"\r\n"
      "\r\n";
  // The CRLF after each name is the one before the next boundary, not part of the content, which
  // matches the raw-name comparison in the hostile-names test.
  for (const std::string& name : names) {
    mail += "--h\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename*=" + Rfc2231(name) + "\r\n"
            "\r\n" + name + "\r\n";
  }
  return mail + "--h--\r\n";
}

// Each test gets its own folder under /tmp, made in SetUp and removed in TearDown; out_ is the
// extraction target and gwssim_root_ is passed to every run as GWSSIM_ROOT.
class Emlsift : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/emlsift_test_XXXXXX";
    // mkdtemp fills in the X characters in place and makes the folder with mode 0700; a null
    // result stops the test before any path is used.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ / "out";
    fs::create_directory(out_);
    // A missing domain folder: the tool runs unlogged and unfaulted, whatever this host holds.
    gwssim_root_ = (dir_ / "no_gwssim").string();
  }
  // remove_all takes out the extracted files and any links the tests made without following the
  // links.
  void TearDown() override { fs::remove_all(dir_); }

  // Every mail is written into the test folder, so a name that looks like an option still lands
  // there as a plain file.
  fs::path Mail_File(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    Write_File(p, bytes);
    return p;
  }

  // Runs the tool with exactly these argv items; standard input is /dev/null unless given.
  Run_Result Run(const std::vector<std::string>& args, int stdin_fd = -1) {
    // argv[0] is the tool's path from the build, followed by the given items, then the null that
    // ends the list.
    std::vector<char*> argv;
    std::string tool = EMLSIFT_PATH;
    argv.push_back(tool.data());
    // posix_spawn wants mutable char pointers, so the items are copied; the copies live until the
    // spawn returns.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output goes to two files truncated on each run, so a run never reads a previous run's
    // output; these are the "stdout" and "stderr" entries the hostile-names test expects at the
    // top of the folder.
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A given descriptor replaces standard input through dup2; otherwise standard input is
    // /dev/null, as the callers run the tool.
    if (stdin_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_text{"GWSSIM_ROOT=" + gwssim_root_};
    // The 12 compared characters are exactly "GWSSIM_ROOT=", so only that variable is filtered and
    // names that merely start with it are kept.
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "GWSSIM_ROOT=", 12) != 0) env_text.push_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    Run_Result r;
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; on failure r keeps status -1
    // and empty output.
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << tool;
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so status is -1 and fails any comparison with
    // 0, 1 or 2.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Read_File(out);
    r.err = Read_File(err);
    return r;
  }

  // Runs a listing mode with JSON output; a failed run or unparsable output is recorded by the
  // expectations and may yield a null root, which Member and Text_Of accept.
  JsonPtr Json_Of(const fs::path& mail, const char* mode) {
    Run_Result r = Run({"-i", mail.string(), "--format", "json", mode});
    EXPECT_EQ(r.status, 0) << r.err;
    JsonPtr root(json_tokener_parse(r.out.c_str()));
    EXPECT_NE(root, nullptr) << r.out;
    return root;
  }

  // "-ea" names the attachment index and "-o" the folder; the tool reports the written name in
  // double quotes on standard output.
  Run_Result Extract(const fs::path& mail, int index) {
    return Run({"-i", mail.string(), "-ea", std::to_string(index), "-o", out_.string()});
  }

  // Only the top level of out_ is listed, so an entry counts only when it was written directly
  // into the extraction folder.
  std::set<std::string> Out_Entries() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  fs::path out_;
  std::string gwssim_root_;
};

json_object* Member(json_object* o, const char* key) {
  json_object* v = nullptr;
  // A null object or a missing key gives null, so chained lookups such as Member(Member(root,
  // "headers"), key) stop cleanly at the first missing level.
  return (o && json_object_object_get_ex(o, key, &v)) ? v : nullptr;
}

// A missing member reads as an empty string, so an absent field compares unequal to any non-empty
// expectation instead of crashing.
std::string Text_Of(json_object* o) {
  const char* s = o ? json_object_get_string(o) : nullptr;
  return s ? s : "";
}

// Get_First_Header_Value as the backup and the mail views use it.
std::string First_Header(json_object* root, const char* key) {
  // "headers" maps each name to an array of values; an absent name, a non-array or an empty array
  // gives an empty string.
  json_object* list = Member(Member(root, "headers"), key);
  if (!list || !json_object_is_type(list, json_type_array) || json_object_array_length(list) == 0)
    return "";
  return Text_Of(json_object_array_get_idx(list, 0));
}

std::vector<std::string> Header_List(json_object* root, const char* key) {
  // All values in their order; an absent name gives an empty list, which the header tests compare
  // against directly.
  std::vector<std::string> values;
  json_object* list = Member(Member(root, "headers"), key);
  for (size_t i = 0; list && i < json_object_array_length(list); ++i)
    values.push_back(Text_Of(json_object_array_get_idx(list, i)));
  return values;
}

// Keys are expected under their usual spelling whatever case the mail used, with repeated headers
// kept as several values in order.
TEST_F(Emlsift, HeadersAreDecodedUnfoldedAndMergedUnderTheNamesCallersLookUp) {
  JsonPtr root = Json_Of(Mail_File("m.eml", Mixed_Mail()), "--header");
  struct Case {
    const char* key;
    std::vector<std::string> values;
  } cases[] = {
      {"From", {"\"Doe, Jane\" <jane@example.com>"}},  // quotes stay for parseNameEmail
      {"To", {"René Dupont <rene@example.org>"}},      // "to:" and Latin-1 encoded word
      {"Subject", {"Quartalsbericht Übersicht für Q3"}},  // folded, B and Q words
      {"Date", {"Mon, 4 Mar 2024 10:00:00 +0100"}},
      {"Received",
       {"from a.example by b.example; Mon, 4 Mar 2024 10:00:00 +0000",
        "from c.example by a.example; Mon, 4 Mar 2024 09:59:59 +0000"}},
      {"X-Note", {"first", "second"}},  // unknown name: first spelling, both values
      {"MIME-Version", {"1.0"}},
      {"Content-Type", {"multipart/mixed; boundary=\"outer\""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Header_List(root.get(), c.key), c.values) << c.key;
  // No second key for the lower-case spellings: "to" and "x-note" were merged under "To" and
  // "X-Note".
  EXPECT_EQ(Member(Member(root.get(), "headers"), "to"), nullptr);
  EXPECT_EQ(Member(Member(root.get(), "headers"), "x-note"), nullptr);
}

// Heads that GMime alone reads as no mail at all; Python's email package reads the header block
// after them (a byte-order mark as a text reader decodes it, "utf-8-sig").
TEST_F(Emlsift, TheHeaderBlockIsReadAfterAByteOrderMarkAnMboxLineOrALeadingContinuation) {
  // Every case puts its odd head in front of this same header block, so every case must find the
  // same Subject, From and body.
  const std::string rest =
      "From: ann@example.com\r\n"
      "Subject: found\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<p>body</p>\r\n";
  struct Case {
    const char* label;
    std::string head;
  } cases[] = {
      {"continuation first", " X-Odd: nothing before it\r\n"},
      {"two continuations", "\tone\r\n two\r\n"},
      {"mark and mbox line", "\xEF\xBB\xBF" "From - Mon Mar  4 10:00:00 2024\r\n"},
      {"mark, mbox line and a continuation", "\xEF\xBB\xBF" "From - Mon Mar  4 10:00:00 2024\r\n  odd\r\n"},
      {"mark alone", "\xEF\xBB\xBF"},
      {"mbox line alone", "From ann@example.com Mon Mar  4 10:00:00 2024\r\n"},
  };
  // Each case overwrites h.eml and reads it twice, once for headers and once for the HTML body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path mail = Mail_File("h.eml", c.head + rest);
    JsonPtr headers = Json_Of(mail, "--header");
    EXPECT_EQ(Header_List(headers.get(), "Subject"), std::vector<std::string>{"found"});
    EXPECT_EQ(Header_List(headers.get(), "From"), std::vector<std::string>{"ann@example.com"});
    JsonPtr body = Json_Of(mail, "--html");
    EXPECT_EQ(Text_Of(Member(body.get(), "html")), "<p>body</p>\r\n");
  }
}

TEST_F(Emlsift, EncodedWordsAreDecodedAsRfc2047Says) {
  const std::string b0 = "=?UTF-8?B?UXVhcnRlcmx5IMOpdMOpIHJldmlldyAwIOKAlCA=?=";  // "Quarterly été review 0 — "
  const std::string b1 = "=?UTF-8?B?UXVhcnRlcmx5IMOpdMOpIHJldmlldyAxIOKAlCA=?=";
  struct Case {
    const char* label;
    std::string raw;
    std::string decoded;
  } cases[] = {
      // Padded base64 words folded onto several lines: the blanks between words go, every word stays.
      {"folded padded words", b0 + "\r\n " + b1 + "\r\n\t" + b0,
       "Quarterly \xc3\xa9t\xc3\xa9 review 0 \xe2\x80\x94 Quarterly \xc3\xa9t\xc3\xa9 review 1 \xe2\x80\x94 "
       "Quarterly \xc3\xa9t\xc3\xa9 review 0 \xe2\x80\x94 "},
      {"Q words with underscores and hex", "=?iso-8859-1?q?caf=E9_cr=E8me?=", "caf\xc3\xa9 cr\xc3\xa8me"},
      // A character split over two words of one charset survives.
      {"a split character", "=?UTF-8?B?w6k=?= =?UTF-8?B?dMOp?=", "\xc3\xa9t\xc3\xa9"},
      {"text between words keeps its blanks", "Re: =?UTF-8?Q?=C3=A9t=C3=A9?= report", "Re: \xc3\xa9t\xc3\xa9 report"},
      {"words of two charsets", "=?ISO-8859-1?Q?=E9?= =?UTF-8?Q?=C3=A9?=", "\xc3\xa9\xc3\xa9"},
      {"a language tag", "=?UTF-8*fr?Q?=C3=A9t=C3=A9?=", "\xc3\xa9t\xc3\xa9"},
      {"not a word: a blank inside", "=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"not a word: unknown encoding", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"not a word: unterminated", "=?UTF-8?B?w6k", "=?UTF-8?B?w6k"},
  };
  // Each case writes a mail whose only header is the Subject under test; First_Header compares its
  // first value with the decoded text.
  for (const Case& c : cases) {
    JsonPtr root = Json_Of(Mail_File("w.eml", "Subject: " + c.raw + "\r\n\r\nbody\r\n"), "--header");
    EXPECT_EQ(First_Header(root.get(), "Subject"), c.decoded) << c.label;
  }
}

TEST_F(Emlsift, HeaderTextThatNeedsJsonEscapingRoundTrips) {
  // Tab, backslash, quotes, a closing script tag and a 0x01 control byte must all survive the
  // tool's JSON escaping and json-c's parse unchanged.
  std::string subject = "tab\there \\ \"q\" </script> \x01 end";
  JsonPtr root = Json_Of(Mail_File("m.eml", "Subject: " + subject + "\r\n\r\nbody\r\n"), "--header");
  EXPECT_EQ(First_Header(root.get(), "Subject"), subject);
}

// The body is written as it is escaped, in pieces: every escape, and a text longer than a piece
// whose characters straddle the pieces' ends, reads back as the part holds it.
TEST_F(Emlsift, BodyTextThatNeedsJsonEscapingRoundTrips) {
  std::string html = "<p title='\"q\"'>tab\there \\ </script> / \x01\x02\x1f\x7f caf\xc3\xa9</p>";
  std::string large;
  while (large.size() < 200000) large += "\"\\\x01\xe2\x82\xac>&";
  for (const std::string& body : {html, large}) {
    // The body has no trailing line break, so the expected text is the body exactly as written.
    JsonPtr root = Json_Of(Mail_File("b.eml", "Content-Type: text/html; charset=utf-8\r\n\r\n" + body), "--html");
    EXPECT_EQ(Text_Of(Member(root.get(), "html")), body) << body.substr(0, 80);
  }
}

// The Latin-1 HTML alternative is decoded to UTF-8 with "=3D" turned back into "=", and the CRLF
// before its boundary is not part of it.
TEST_F(Emlsift, BodyIsTheFirstHtmlPartThatIsNotAnAttachmentInUtf8) {
  JsonPtr nested = Json_Of(Mail_File("n.eml", Nested_Mail()), "--html");
  EXPECT_EQ(Text_Of(Member(nested.get(), "html")),
            "<p>Grüße <img alt=\"logo.png\" src=\"cid:logo@x\"></p>");
  EXPECT_EQ(Text_Of(Member(nested.get(), "text")), "Grüße");

  // The mail view shows its placeholder for an empty "html"; the words are still there.
  JsonPtr plain = Json_Of(Mail_File("p.eml", Plain_Mail()), "--html");
  // The member must exist even when empty, since the mail view tests it for its placeholder.
  ASSERT_NE(Member(plain.get(), "html"), nullptr);
  EXPECT_EQ(Text_Of(Member(plain.get(), "html")), "");
  EXPECT_EQ(Text_Of(Member(plain.get(), "text")), "\u201cquoted\u201d text\r\n");

  JsonPtr mixed = Json_Of(Mail_File("m.eml", Mixed_Mail()), "--html");
  EXPECT_EQ(Text_Of(Member(mixed.get(), "text")), "Café au lait, with a soft break.");
}

// An empty filename means the part has none; extraction then names the file "attachment_" plus its
// index.
struct Expected_Attachment {
  std::string filename;
  std::string content_type;
  std::string bytes;  // decoded content; its length is the listed size
  std::string disposition;
  std::string content_id;
};

// An attached mail GMime would not write back as it stands: an mbox "From " line, a header
// without a blank after its colon, a folded header with trailing blanks, mixed line ends, 8-bit
// text, a preamble and an epilogue.
const std::string kOddInner =
    "From someone@example.org Mon Mar  4 10:00:00 2024\r\n"
    "Subject:odd inner\n"
    "X-Folded: a\n\tb  \n"
    "from:   lower@example.org\r\n"
    "Content-Type: multipart/mixed; boundary=\"I\"\n"
    "\n"
    "preamble\n"
    "--I\n"
    "Content-Type: text/plain\n"
    "\n"
    "\xe9t\xe9\n"
    "--I--\n"
    "epilogue \n";

// A digest's members carry no part headers: each is message/rfc822 by default.
std::string Digest_Mail() {
  // Each member's part header block is empty, so the blank line follows the boundary at once; the
  // CRLF before "--d" is the boundary's, so the first member's bytes are kOddInner exactly, and
  // the second member's name comes from its Subject with the extra blank gone.
  return "From: list@example.com\r\n"
         "Subject: digest\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/digest; boundary=\"d\"\r\n"
         "\r\n"
         "--d\r\n"
         "\r\n" +
         kOddInner +
         "\r\n--d\r\n"
         "\r\n"
         "From: b@example.com\r\n"
         "Subject:  second\r\n"
         "\r\n"
         "second body\r\n"
         "--d--\r\n";
}

// A mail whose whole body is the attached mail; its head starts with a byte-order mark.
std::string Whole_Body_Mail() {
  // The mail's body is the attached mail itself, so the listing has one attachment named from
  // kOddInner's Subject.
  return "\xEF\xBB\xBF" "From: bounce@example.com\r\n"
         "Subject: whole\r\n"
         "Content-Type: message/rfc822\r\n"
         "\r\n" +
         kOddInner;
}

// A multipart never closed: the last part runs to the end of the file.
std::string Unclosed_Mail() {
  // With no closing boundary the part runs to the end of the file, so its bytes are all of
  // kOddInner including the epilogue's final line break.
  return "From: a@example.com\n"
         "Subject: unclosed\n"
         "Content-Type: multipart/mixed; boundary=\"u\"\n"
         "\n"
         "--u\n"
         "Content-Type: message/rfc822\n"
         "\n" +
         kOddInner;
}

// The mail is built by a function so each test writes a fresh copy; attachments are listed in walk
// order, which is the index the tool reports and extracts by.
struct Attachment_Case {
  const char* label;
  std::string (*mail)();
  std::vector<Expected_Attachment> attachments;
};

// Shared by the listing and the extraction tests; the plain case checks that a mail without
// attachments lists none and extracts nothing.
const Attachment_Case kAttachmentCases[] = {
    {"mixed",
     Mixed_Mail,
     {{"report.pdf", "application/pdf", kPdf, "attachment", ""},
      {"notes.txt", "text/plain", "naïve notes", "attachment", ""}}},
    {"nested",
     Nested_Mail,
     {{"", "text/html", "<p>not the body</p>", "attachment", ""},
      {"logo.png", "image/png", "PNGDATA", "inline", "logo@x"},
      {"日本語.txt", "text/plain", "nihongo", "attachment", ""}}},
    {"forward",
     Forward_Mail,
     {{"Original offer.eml", "message/rfc822", kInnerMail, "attachment", ""}}},
    {"digest members without part headers",
     Digest_Mail,
     {{"odd inner.eml", "message/rfc822", kOddInner, "attachment", ""},
      {"second.eml", "message/rfc822", "From: b@example.com\r\nSubject:  second\r\n\r\nsecond body", "attachment", ""}}},
    {"attached mail as the whole body", Whole_Body_Mail, {{"odd inner.eml", "message/rfc822", kOddInner, "attachment", ""}}},
    {"unclosed multipart", Unclosed_Mail, {{"odd inner.eml", "message/rfc822", kOddInner, "attachment", ""}}},
    {"closing boundary without a line break",
     Unterminated_Close_Mail,
     {{"first.bin", "application/octet-stream", "ends in CR\r", "attachment", ""},
      {"last.bin", "application/octet-stream", "line one\r\nlast \xe9 line", "attachment", ""}}},
    {"attached mail as it stands",
     Raw_Forward_Mail,
     {{"raw.eml", "message/rfc822", kRawInner, "attachment", ""}}},
    {"plain", Plain_Mail, {}},
};

TEST_F(Emlsift, ATextPartWithoutSubtypeIsThePlainBodyNotAnAttachment) {
  // "Content-Type: text" with no subtype is taken as the plain body, leaving the PDF as the only
  // attachment.
  const std::string part_mail =
      "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
      "--b\r\nContent-Type: text\r\n\r\nhello body\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n"
      "--b--\r\n";
  // A single-part mail whose type is "text/ " with an empty subtype: no attachments, and its words
  // are the text.
  const std::string whole_mail = "From: a@example.com\r\nSubject: s\r\nContent-Type: text/ ; charset=us-ascii\r\n\r\nonly\r\n";
  struct Case {
    const char* label;
    std::string mail;
    size_t attachments;
    const char* text;
  } cases[] = {{"a part", part_mail, 1, "hello body"}, {"the whole mail", whole_mail, 0, "only"}};
  // The listing and the body are read from the same file in two runs.
  for (const Case& c : cases) {
    fs::path file = Mail_File("t.eml", c.mail);
    JsonPtr list = Json_Of(file, "--a");
    json_object* att = Member(list.get(), "attachments");
    // A missing "attachments" member counts as zero entries.
    EXPECT_EQ(att ? json_object_array_length(att) : 0, c.attachments) << c.label;
    JsonPtr body = Json_Of(file, "--html");
    // The text must start with the expected words; a line break that follows them is allowed.
    EXPECT_EQ(Text_Of(Member(body.get(), "text")).find(c.text), 0u) << c.label;
  }
}

// Checks each entry's index, name, type, disposition and Content-ID, and that its size equals the
// decoded bytes' length rather than the encoded part's.
TEST_F(Emlsift, AttachmentListGivesIndexNameTypeAndDecodedSizeInWalkOrder) {
  for (const Attachment_Case& c : kAttachmentCases) {
    SCOPED_TRACE(c.label);
    JsonPtr root = Json_Of(Mail_File("a.eml", c.mail()), "--a");
    json_object* list = Member(root.get(), "attachments");
    ASSERT_TRUE(list && json_object_is_type(list, json_type_array));
    ASSERT_EQ(json_object_array_length(list), c.attachments.size());
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      const Expected_Attachment& want = c.attachments[i];
      json_object* entry = json_object_array_get_idx(list, i);
      // The index must equal the entry's position in the array.
      EXPECT_EQ(json_object_get_int(Member(entry, "index")), static_cast<int>(i));
      EXPECT_EQ(Text_Of(Member(entry, "filename")), want.filename);
      EXPECT_EQ(Text_Of(Member(entry, "content_type")), want.content_type);
      EXPECT_EQ(json_object_get_int64(Member(entry, "size")), static_cast<int64_t>(want.bytes.size()));
      EXPECT_EQ(Text_Of(Member(entry, "disposition")), want.disposition);
      EXPECT_EQ(Text_Of(Member(entry, "content_id")), want.content_id);
    }
  }
}

// Each attachment is extracted into an emptied folder and must be the only file there, under the
// reported name and with the decoded bytes.
TEST_F(Emlsift, ExtractionWritesTheDecodedBytesAndNamesTheFileAsTheDownloadReadsIt) {
  for (const Attachment_Case& c : kAttachmentCases) {
    SCOPED_TRACE(c.label);
    fs::path mail = Mail_File("a.eml", c.mail());
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      // Emptying out_ before each extraction keeps an earlier file from pushing the next one to a
      // suffixed name.
      fs::remove_all(out_);
      fs::create_directory(out_);
      Run_Result r = Extract(mail, static_cast<int>(i));
      ASSERT_EQ(r.status, 0) << r.err;
      std::string name = First_Quoted(r.out);
      // Nameless parts fall back to "attachment_" plus the index, for example "attachment_0" for
      // the nested mail's HTML part.
      std::string want_name = c.attachments[i].filename.empty()
                                  ? "attachment_" + std::to_string(i)
                                  : c.attachments[i].filename;
      EXPECT_EQ(name, want_name);
      EXPECT_EQ(Out_Entries(), std::set<std::string>{want_name});
      EXPECT_EQ(Read_File(out_ / name), c.attachments[i].bytes);
    }
  }
}

// The extracted .eml is fed back to the tool: its headers and its own attachment must read as
// those of a mail.
TEST_F(Emlsift, AnExtractedMailIsItselfAMailWithItsOwnAttachment) {
  ASSERT_EQ(Extract(Mail_File("f.eml", Forward_Mail()), 0).status, 0);
  fs::path inner = out_ / "Original offer.eml";
  JsonPtr headers = Json_Of(inner, "--header");
  EXPECT_EQ(First_Header(headers.get(), "Subject"), "Original offer");
  JsonPtr list = Json_Of(inner, "--a");
  json_object* entries = Member(list.get(), "attachments");
  ASSERT_EQ(json_object_array_length(entries), 1u);
  EXPECT_EQ(Text_Of(Member(json_object_array_get_idx(entries, 0), "filename")), "inner.bin");
}

// Each name must be written as a single file inside out_ and nowhere else, under the reported
// name.
TEST_F(Emlsift, HostileAttachmentNamesLandInsideTheFolderAsOneComponent) {
  // Worked examples: "../../evil" becomes "_._evil"; ".." alone, at index 2, falls back to
  // "attachment_2"; 250 x's plus ".pdf" (254 characters) are cut to 196 x's plus ".pdf" (200).
  struct Case {
    std::string raw;
    std::string safe;
  } cases[] = {
      {"../../evil", "_._evil"},
      {"/etc/passwd", "_etc_passwd"},
      {"..", "attachment_2"},
      {".hidden..sh", "hidden.sh"},
      {"a\"b\nc\\d\x01.txt", "a_b_c_d_.txt"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},  // a bidi override would disguise the name
      {std::string(250, 'x') + ".pdf", std::string(196, 'x') + ".pdf"},
  };
  std::vector<std::string> raw;
  for (const Case& c : cases) raw.push_back(c.raw);
  // One mail holds every name in case order, so index i extracts case i.
  fs::path mail = Mail_File("h.eml", Hostile_Names_Mail(raw));
  std::set<std::string> written;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    Run_Result r = Extract(mail, static_cast<int>(i));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(First_Quoted(r.out), cases[i].safe);
    // The content is the raw name, so the file at the safe name must be the part that carried that
    // name.
    EXPECT_EQ(Read_File(out_ / cases[i].safe), cases[i].raw);
    written.insert(cases[i].safe);
  }
  // out_ must hold exactly the safe names, and the test folder only what the fixture and this test
  // made, so nothing was written above or beside out_.
  EXPECT_EQ(Out_Entries(), written);  // nothing anywhere else under the test folder
  EXPECT_EQ(std::set<std::string>({"h.eml", "out", "stdout", "stderr"}),
            [&] {
              std::set<std::string> top;
              for (const auto& e : fs::directory_iterator(dir_)) top.insert(e.path().filename());
              return top;
            }());
}

// "report.pdf" is taken by a file and "report(1).pdf" by a link pointing outside, so the tool must
// skip both, write "report(2).pdf", and leave the file and the link's target unchanged.
TEST_F(Emlsift, ATakenNameGetsASuffixAndNothingIsOverwrittenOrFollowed) {
  fs::path mail = Mail_File("m.eml", Mixed_Mail());
  Write_File(out_ / "report.pdf", "keep me");
  fs::path outside = dir_ / "outside";
  Write_File(outside, "untouched");
  // A link at the first suffixed name: writing through it would change "outside", which must stay
  // "untouched".
  fs::create_symlink(outside, out_ / "report(1).pdf");

  Run_Result r = Extract(mail, 0);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(First_Quoted(r.out), "report(2).pdf");
  EXPECT_EQ(Read_File(out_ / "report(2).pdf"), kPdf);
  EXPECT_EQ(Read_File(out_ / "report.pdf"), "keep me");
  EXPECT_EQ(Read_File(outside), "untouched");
}

// Exit 1 is expected for bad input or a failed extraction, exit 2 for a bad command line; either
// way standard output stays empty and standard error says something.
TEST_F(Emlsift, FailuresExitNonZeroWithNothingOnStandardOutput) {
  fs::path good = Mail_File("good.eml", Mixed_Mail());
  fs::path empty = Mail_File("empty.eml", "");
  fs::path text = Mail_File("text.txt", "just words, no header line at all\n");
  // The length is given because the header bytes include NULs that would end a plain pointer
  // string early.
  fs::path binary = Mail_File("bin.dat", std::string("\x7f" "ELF\x02\x01\x01\x00\x00\x00", 10));
  std::string missing = (dir_ / "missing.eml").string();
  std::string no_dir = (dir_ / "no_such_dir").string();
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"missing file", {"-i", missing, "--format", "json", "--header"}, 1},
      {"folder as input", {"-i", dir_.string(), "--format", "json", "--a"}, 1},
      {"empty file", {"-i", empty.string(), "--format", "json", "--header"}, 1},
      {"plain text", {"-i", text.string(), "--format", "json", "--html"}, 1},
      {"binary", {"-i", binary.string(), "--format", "json", "--a"}, 1},
      {"index past the end", {"-i", good.string(), "-ea", "2", "-o", out_.string()}, 1},
      {"negative index", {"-i", good.string(), "-ea", "-1", "-o", out_.string()}, 1},
      {"missing folder", {"-i", good.string(), "-ea", "0", "-o", no_dir}, 1},
      {"unreadable input to extract", {"-i", missing, "-ea", "0", "-o", out_.string()}, 1},
      {"no arguments", {}, 2},
      {"no input", {"--format", "json", "--header"}, 2},
      {"no mode", {"-i", good.string(), "--format", "json"}, 2},
      {"two modes", {"-i", good.string(), "--format", "json", "--header", "--a"}, 2},
      {"unknown option", {"-i", good.string(), "--format", "json", "--headers"}, 2},
      {"other format", {"-i", good.string(), "--format", "xml", "--header"}, 2},
      {"value missing", {"--header", "-i"}, 2},
      {"extract without folder", {"-i", good.string(), "-ea", "0"}, 2},
      {"folder without extract", {"-i", good.string(), "--header", "-o", out_.string()}, 2},
      {"index not a number", {"-i", good.string(), "-ea", "1x", "-o", out_.string()}, 2},
      {"empty index", {"-i", good.string(), "-ea", "", "-o", out_.string()}, 2},
  };
  // Every case runs against the same out_, so the final check proves no failing case wrote a file
  // there.
  for (const Case& c : cases) {
    Run_Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.out, "") << c.label;
    EXPECT_NE(r.err, "") << c.label;
  }
  // Not one case, not even a failing extraction, left a file in the extraction folder.
  EXPECT_TRUE(Out_Entries().empty());
}

TEST_F(Emlsift, OptionValuesAreTakenAsTheyAreEvenWhenTheyLookLikeOptions) {
  // A mail file named "--a" and a folder named "-o": as values after "-i" and "-o" they must be
  // read as paths, not as options.
  fs::path odd = Mail_File("--a", Mixed_Mail());
  fs::path odd_dir = dir_ / "-o";
  fs::create_directory(odd_dir);
  JsonPtr root = Json_Of(odd, "--header");
  EXPECT_EQ(First_Header(root.get(), "Date"), "Mon, 4 Mar 2024 10:00:00 +0100");
  Run_Result r = Run({"-i", odd.string(), "-ea", "1", "-o", odd_dir.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read_File(odd_dir / "notes.txt"), "naïve notes");
}

TEST_F(Emlsift, StandardInputIsNeverRead) {
  // A pipe whose writer stays open: reading it would block, so a pass proves it was not read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Up to 4096 bytes of a mail are written before the spawn, so the parent does not wait on the
  // child to write them.
  std::string mail = Mixed_Mail().substr(0, 4096);
  ASSERT_EQ(write(fds[1], mail.data(), mail.size()), static_cast<ssize_t>(mail.size()));
  // The child gets the read end as standard input; the write end also stays open, so a read past
  // the written bytes would wait for ever, and the run must end with status 1 and no output.
  Run_Result piped = Run({"-i", "/dev/stdin", "--format", "json", "--header"}, fds[0]);
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, "");
  // Both ends are closed only after Run returns, since the write end must stay open for as long as
  // the child runs.
  close(fds[0]);
  close(fds[1]);

  // Standard input redirected from the mail file itself is still standard input.
  fs::path file = Mail_File("m.eml", Mixed_Mail());
  // A regular file given as standard input is still refused through /dev/stdin, with the same
  // status 1 and empty output.
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Run_Result redirected = Run({"-i", "/dev/stdin", "--format", "json", "--a"}, fd);
  close(fd);
  EXPECT_EQ(redirected.status, 1);
  EXPECT_EQ(redirected.out, "");
}

TEST_F(Emlsift, RunsInsideTheToolFrameSoEveryCallIsLogged) {
  // An existing domain folder replaces the missing one from SetUp, so this run is expected to log
  // its call into calls.jsonl there.
  fs::path domain = dir_ / "gwssim";
  fs::create_directory(domain);
  gwssim_root_ = domain.string();
  fs::path mail = Mail_File("m.eml", Mixed_Mail());
  Run_Result r = Run({"-i", mail.string(), "--format", "json", "--a"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One JSON object per line; a line that fails to parse gives a null call, which Member and
  // Text_Of pass over.
  std::istringstream log(Read_File(domain / "calls.jsonl"));
  std::string line;
  bool logged = false;
  while (std::getline(log, line)) {
    JsonPtr call(json_tokener_parse(line.c_str()));
    if (Text_Of(Member(call.get(), "tool")) != "emlsift") continue;
    json_object* argv = Member(call.get(), "argv");
    // The logged argv holds the five items Run was given, without the tool path, so item 1 is the
    // mail path.
    logged = logged || (argv && json_object_array_length(argv) == 5 &&
                        Text_Of(json_object_array_get_idx(argv, 1)) == mail.string());
  }
  EXPECT_TRUE(logged);
}

}  // namespace
