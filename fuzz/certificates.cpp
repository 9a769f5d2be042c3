// The certificate readers and the chain check, over certificates as they come from a file (PEM)
// and from the HSM (DER blobs). Chains are checked against a fixed root kept beside the
// targets, so that seeds minted under it verify in every build.
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "xtc/cert.h"

namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t PEC_RULE = 1;  // flag bit: the challenge chain rule, else the tunnel's
constexpr std::uint8_t PEM_FILE = 2;  // flag bit: the input is a PEM file, else DER blobs
constexpr std::size_t BLOB_LENGTH_SIZE = 2;

bytes* s_root = nullptr;
std::string s_dir;  // made for this run, removed at exit
std::string s_file;

// Length-prefixed blobs (two bytes, little-endian); a length past the end takes what is left.
std::vector<bytes> split_blobs(const std::uint8_t* data, std::size_t size) {
    std::vector<bytes> blobs;
    while (size >= BLOB_LENGTH_SIZE) {
        std::size_t length = data[0] | (static_cast<std::size_t>(data[1]) << 8);
        data += BLOB_LENGTH_SIZE;
        size -= BLOB_LENGTH_SIZE;
        length = std::min(length, size);
        blobs.emplace_back(data, data + length);
        data += length;
        size -= length;
    }
    return blobs;
}

void write_file(const std::uint8_t* data, std::size_t size) {
    std::ofstream file(s_file, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void check(const xtc::chain_rule& rule, const xtc::cert_handle& leaf,
           const xtc::cert_stack_handle& chain) {
    (void)xtc::get_partition_id(leaf);
    (void)xtc::get_domain_id(leaf);
    if (chain && sk_X509_num(chain.get()) > 0) {
        // The domain identifier is the CN of the CA file's first certificate.
        X509* first = sk_X509_value(chain.get(), 0);
        X509_up_ref(first);
        (void)xtc::get_domain_id(xtc::cert_handle(first, X509_free));
    }
    (void)xtc::detail::get_cert_key_with_root(*s_root, rule, leaf, chain);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ifstream root(XIMORA_FUZZ_DIR "/data/root.der", std::ios::binary);
    s_root = new bytes(std::istreambuf_iterator<char>(root), {});
    // In memory where there is a tmpfs: every PEM input is written to the file and read back.
    char shm_dir[] = "/dev/shm/ximora-fuzz-cert-XXXXXX";
    char tmp_dir[] = "/tmp/ximora-fuzz-cert-XXXXXX";
    const char* dir = ::mkdtemp(shm_dir);
    if (dir == nullptr) {
        dir = ::mkdtemp(tmp_dir);
    }
    if (s_root->empty() || dir == nullptr) {
        std::abort();
    }
    s_dir = dir;
    s_file = s_dir + "/certs.pem";
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(s_dir, ignored);
    });
    return 0;
}

// The first byte holds the flags; the rest is a PEM file or a leaf and its chain as DER blobs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const xtc::chain_rule& rule = (data[0] & PEC_RULE) ? xtc::PEC_CHAIN : xtc::XTC_CHAIN;
    if (data[0] & PEM_FILE) {
        write_file(data + 1, size - 1);
        check(rule, xtc::read_cert(s_file), xtc::read_certs(s_file));
        return 0;
    }
    std::vector<bytes> blobs = split_blobs(data + 1, size - 1);
    if (blobs.empty()) {
        return 0;
    }
    const xtc::cert_handle leaf = xtc::read_cert(blobs.front());
    blobs.erase(blobs.begin());
    check(rule, leaf, xtc::read_certs(blobs));
    return 0;
}
