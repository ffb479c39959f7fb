// MD5 of stored bytes, read once in large blocks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace qlm {

// An MD5 fed block by block, so a reader that streams bytes anyway can check them on the way.
class Md5_Stream {
public:
    Md5_Stream();
    ~Md5_Stream();
    Md5_Stream(const Md5_Stream&) = delete;
    Md5_Stream& operator=(const Md5_Stream&) = delete;
    // False once any step failed (the digest is then empty).
    bool Update(const void* data, size_t len);
    // Lower-case hex digest of everything fed; empty after a failure.
    std::string Hex();
    long long Bytes() const { return m_bytes; }

private:
    struct Ctx;
    std::unique_ptr<Ctx> m_ctx;
    long long m_bytes = 0;
    bool m_ok = false;
};

// Reads fd from its current offset to its end: hex MD5 and byte count. 0, or -errno (-EIO when
// the digest could not be computed).
int Md5_Of_Fd(int fd, std::string& hex, long long& size);
// Hex MD5 of a file; empty when it cannot be read.
std::string Md5_Of_File(const std::string& path);

}  // namespace qlm
