#include "browse/tree_reply.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/paths.h"
#include "web/reply.h"

namespace qlm {

namespace {

constexpr size_t kSpillAt = 1 << 20;

}  // namespace

Tree_Reply_Stream::Tree_Reply_Stream(const char* listKey) : m_key(listKey) {}

Tree_Reply_Stream::~Tree_Reply_Stream() {
    if (m_spool) fclose(m_spool);
}

// The separators are json-c's spaced form: "[ a, b ]", and "[ ]" for no row.
int Tree_Reply_Stream::Add(PT_JSON row) {
    const char* text = row ? Json_To_String(row) : nullptr;
    if (text == nullptr) return -22;
    m_text += m_rows == 0 ? " " : ", ";
    m_text += Valid_Utf8(text);
    ++m_rows;
    if (m_text.size() >= kSpillAt) Spill();
    return 0;
}

// An unnamed file in the app's temporary folder: nothing is left behind, whatever ends the request.
// When none can be made the rows stay in memory.
void Tree_Reply_Stream::Spill() {
    if (m_spool == nullptr) {
        const int fd = open(Tmp_Dir().c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        m_spool = fdopen(fd, "w+");
        if (m_spool == nullptr) {
            close(fd);
            return;
        }
    }
    // A spool that cannot take the rows (a full volume) has lost some: the reply becomes a failure.
    if (fwrite(m_text.data(), 1, m_text.size(), m_spool) != m_text.size()) m_lost = true;
    m_text.clear();
}

void Tree_Reply_Stream::Finish(long long total) {
    if (m_done) return;
    if (m_lost || (m_spool && (fflush(m_spool) != 0 || fseek(m_spool, 0, SEEK_SET) != 0))) return Fail();
    m_done = true;
    Ensure_Reply_Header();
    printf("{ \"success\": true, \"%s\": [", m_key.c_str());
    if (m_spool) {
        char buf[1 << 16];
        for (size_t n; (n = fread(buf, 1, sizeof buf, m_spool)) > 0;) fwrite(buf, 1, n, stdout);
    }
    fputs(m_text.c_str(), stdout);
    printf(" ], \"total\": %lld }\n", total);
    fflush(stdout);
}

void Tree_Reply_Stream::Fail() {
    if (m_done) return;
    m_done = true;
    m_text.clear();
    Reply_Error_No_Msg(kReplyFailed);
}

}  // namespace qlm
