/*
 * Computes MD5 digests through OpenSSL's EVP interface. Md5_Stream keeps its EVP context in a
 * private Ctx made at construction; Update feeds blocks and Hex finishes the context once.
 * Md5_Of_Fd streams a descriptor through it in 64 KiB reads, and Md5_Of_File opens a path and
 * keeps only the hex.
 */
#include "common/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "common/guards.h"

namespace qlm {

struct Md5_Stream::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() {
        if (md) EVP_MD_CTX_free(md);
    }
};

Md5_Stream::Md5_Stream() : m_ctx(new Ctx) {
    m_ctx->md = EVP_MD_CTX_new();
    // A failed allocation or init leaves m_ok false, so every Update returns false and Hex returns
    // empty.
    m_ok = m_ctx->md != nullptr && EVP_DigestInit_ex(m_ctx->md, EVP_md5(), nullptr) == 1;
}

Md5_Stream::~Md5_Stream() = default;

bool Md5_Stream::Update(const void* data, size_t len) {
    if (m_ok && len > 0) m_ok = EVP_DigestUpdate(m_ctx->md, data, len) == 1;
    // Bytes are counted even after a failure.
    m_bytes += static_cast<long long>(len);
    return m_ok;
}

std::string Md5_Stream::Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx->md, md, &n) != 1) return std::string();
    // A second Hex call returns empty.
    m_ok = false;  // a context is finished once
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

int Md5_Of_Fd(int fd, std::string& hex, long long& size) {
    Md5_Stream md5;
    // Static and thread_local: 64 KiB kept off the stack, one buffer per thread.
    static thread_local char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (!md5.Update(buf, static_cast<size_t>(n))) return -EIO;
    }
    size = md5.Bytes();
    hex = md5.Hex();
    return hex.empty() ? -EIO : 0;
}

std::string Md5_Of_File(const std::string& path) {
    const FdGuard fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return std::string();
    std::string hex;
    long long size = 0;
    return Md5_Of_Fd(fd.fd, hex, size) == 0 ? hex : std::string();
}

}  // namespace qlm
