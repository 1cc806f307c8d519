/*
 * Creates, reads and exports the publisher's Ed25519 signing key using OpenSSL and POSIX file
 * calls. gera_chave produces a new key pair, encodes the private seed as PEM through pem_of_seed,
 * and writes it to a file created with owner-only permissions, which it never replaces.
 * le_chave_privada reads such a file back, refusing anything too large, protected by a passphrase
 * or of another key type, and returns the raw seed. Fd closes its descriptor on every early
 * return. chave_publica_embutida formats the public half for embedding.
 */
#include "client-release/keys.h"

#include "core/format.h"
#include "core/free_with.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/openssl_error.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace cm::release {

namespace {

using Bio = Owned<BIO, BIO_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;

// Owns a file descriptor. release hands it over and leaves -1 behind, so the destructor does not
// close it a second time.
class Fd {
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Error sys_error(std::string_view what, std::string const& path, int err)
{
    return Error(format("%s %s: %s", what, path, std::strerror(err)));
}

// Never prompts: a key protected by a passphrase fails to load instead of waiting for a terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

Expected<std::string> pem_of_seed(crypto::ByteView seed)
{
    // Builds the key from the raw seed. The PEM is written with no cipher and no passphrase, so
    // le_chave_privada can load it without prompting.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(crypto::openssl_error("PEM"));
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the memory BIO's bytes into a string before the BIO that owns them is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

}

Expected<crypto::Bytes> gera_chave(std::string const& path)
{
    auto keys = TRY(crypto::ed25519_generate());
    auto pem = TRY(pem_of_seed(keys.seed));

    // O_EXCL with O_CREAT also refuses a dangling link, so the key can't be written through one.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST)
            return fail(format("%q já existe; a chave existente não é substituída", path));
        return fail(sys_error("criar", path, errno));
    }
    // The umask can only take bits away; set the mode explicitly all the same.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::string_view rest = pem;
    // Loops until every byte is written, resuming after partial writes and retrying on EINTR. A
    // write that returns 0 counts as failure, so the loop cannot spin.
    while (ok && !rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Captures errno before close, so the reported cause is the write or fsync failure, not a
    // later one. A failing close still marks the whole write as failed.
    ok = ok && ::fsync(fd.get()) == 0;
    int const err = errno;
    ok = ::close(fd.release()) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return fail(sys_error("gravar", path, err));
    }
    return std::move(keys.public_key);
}

Expected<crypto::Bytes> le_chave_privada(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(sys_error("abrir", path, errno));
    // A PEM key is a few hundred bytes; anything much larger isn't one.
    std::string text;
    char buf[4096];
    // Stops once more than 64 KiB has been read, so a huge file is not loaded whole. The BIO below
    // is given at most 65536 bytes.
    while (text.size() <= 65536) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(sys_error("ler", path, errno));
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 65536))));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
    if (!key)
        return fail(crypto::openssl_error(format("%s não é uma chave privada PEM legível", path)));
    // Refuses any readable PEM key that is not Ed25519, since only an Ed25519 key yields the seed
    // returned below.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail(format("%s não é uma chave Ed25519", path));
    crypto::Bytes seed(crypto::k_ed25519_seed_size);
    std::size_t size = seed.size();
    // The extracted private key must be exactly the seed's size. Any other length is refused.
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &size) != 1 || size != seed.size())
        return fail(crypto::openssl_error(format("%s: chave Ed25519", path)));
    return seed;
}

std::string chave_publica_embutida(crypto::ByteView public_key)
{
    // For example, a 32-byte key becomes 44 base64 characters followed by CR and LF.
    return crypto::base64_encode(public_key) + "\r\n";
}

}
