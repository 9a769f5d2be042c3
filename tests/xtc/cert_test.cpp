/*
 * Tests the certificate code against certificates minted on the fly by the test PKI tools:
 * partition chains of a leaf under CAs with function codes 127, 8 and 7, challenge chains, and
 * whole deployments written to disk. Chain cases start from leaf-first specs, apply a tweak and
 * issue them under one root shared by the suite. They then ask get_cert_key_with_root for the
 * leaf's key, which must be non-null exactly when the case verifies and must then equal the minted
 * leaf key. Other tests cover partition and domain ids taken from the common name, reading
 * certificates from PEM files and DER blobs, and the compiled-in development root, which is tested
 * only when its directory is defined at build time.
 */
#include "xtc/cert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "tools/pki/pki.h"

namespace {

namespace pki = ximora::pki;
namespace fs = std::filesystem;

using specs_t = std::vector<pki::cert_spec_t>;

// Positions in a minted partition chain, leaf first, as the CA file lists them.
constexpr std::size_t LEAF = 0;
// The number in each name is the function code given to ca_spec; the code-7 CA sits at the top of
// the chain and is the one the root issues.
constexpr std::size_t CA_127 = 1;
constexpr std::size_t CA_8 = 2;
constexpr std::size_t CA_7 = 3;

specs_t partition_chain_specs() {
    return {pki::partition_spec(1001), pki::ca_spec(127, "domain"), pki::ca_spec(8, "CA 8"),
            pki::ca_spec(7, "CA 7")};
}

// Builds the untrusted stack from chain positions, in the order given, by way of DER so that it
// passes through read_certs; at() throws for a position outside the chain.
xtc::cert_stack_handle stack_of(const std::vector<pki::issued_t>& chain,
                                const std::vector<std::size_t>& picks) {
    std::vector<std::vector<std::uint8_t>> ders;
    for (std::size_t pick : picks) {
        ders.push_back(pki::to_der(chain.at(pick).cert));
    }
    return xtc::read_certs(ders);
}

// False if either key is null; EVP_PKEY_eq returns 1 only for matching keys, and its 0 or negative
// results all count as different.
bool same_key(const xtc::pkey_handle& a, const pki::pkey_ptr& b) {
    return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1;
}

// A fresh directory per test, removed afterwards.
class temp_dir_t {
  public:
    // mkdtemp replaces the XXXXXX in the pattern's own buffer, so the pattern then names the
    // directory; on failure the path stays empty, which CertReadTest asserts against.
    temp_dir_t() {
        std::string pattern = (fs::temp_directory_path() / "cert_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~temp_dir_t() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// --- chain verification -------------------------------------------------------------------

struct chain_case_t {
    const char* name;
    // Receives the leaf-first profiles from partition_chain_specs, so indexes follow LEAF, CA_127,
    // CA_8 and CA_7.
    std::function<void(specs_t&)> tweak;  // adjusts the leaf-first profiles before minting
    // The verifier receives only these positions, in this order, besides the leaf itself.
    std::vector<std::size_t> untrusted;   // chain positions handed over as intermediates
    // Verification still uses the suite's root, so with this set the chain has no path to the
    // trusted root.
    bool other_root;                      // issue the whole chain under an unrelated root
    bool verifies;
};

void PrintTo(const chain_case_t& c, std::ostream* os) {
    *os << c.name;
}

void no_change(specs_t&) {}

// Taken together, the cases show that CA marking is not required, function codes must appear in
// rule order and the leaf must carry one, and codes in the private extension are accepted. Expiry
// is tolerated while not-yet-valid is refused, every intermediate must be present but their order
// does not matter, and an extra CA makes the chain too long.
const chain_case_t CHAIN_CASES[] = {
    {"Valid", no_change, {CA_127, CA_8, CA_7}, false, true},
    {"IntermediatesWithoutCaMarking",
     [](specs_t& s) { s[CA_127].ca = s[CA_8].ca = s[CA_7].ca = false; },
     {CA_127, CA_8, CA_7},
     false,
     true},
    {"WithoutCaMarkingAndWrongCode",
     [](specs_t& s) {
         // Without CA marking the chain still passes only while the codes are right; code 9 in
         // place of 8 makes it fail.
         s[CA_8].ca = false;
         s[CA_8].function = 9;
     },
     {CA_127, CA_8, CA_7},
     false,
     false},
    {"WrongFunctionOrder",
     [](specs_t& s) { std::swap(s[CA_127].function, s[CA_8].function); },
     {CA_127, CA_8, CA_7},
     false,
     false},
    {"LeafWithoutFunction",
     [](specs_t& s) { s[LEAF].function.reset(); },
     {CA_127, CA_8, CA_7},
     false,
     false},
    {"FunctionInAnotherExtension",
     [](specs_t& s) { s[LEAF].place = s[CA_8].place = pki::function_place::private_extension; },
     {CA_127, CA_8, CA_7},
     false,
     true},
    {"ExpiredLeaf",
     [](specs_t& s) { s[LEAF].validity = pki::EXPIRED; },
     {CA_127, CA_8, CA_7},
     false,
     true},
    {"ExpiredIntermediate",
     [](specs_t& s) { s[CA_8].validity = pki::EXPIRED; },
     {CA_127, CA_8, CA_7},
     false,
     true},
    {"NotYetValidLeaf",
     [](specs_t& s) { s[LEAF].validity = pki::NOT_YET_VALID; },
     {CA_127, CA_8, CA_7},
     false,
     false},
    {"NotYetValidIntermediate",
     [](specs_t& s) { s[CA_7].validity = pki::NOT_YET_VALID; },
     {CA_127, CA_8, CA_7},
     false,
     false},
    {"MissingIntermediate", no_change, {CA_127, CA_7}, false, false},
    {"IntermediatesInAnyOrder", no_change, {CA_7, CA_127, CA_8}, false, true},
    {"LeafUnderOtherRoot", no_change, {CA_127, CA_8, CA_7}, true, false},
    {"ChainLongerThanRule",
     [](specs_t& s) { s.push_back(pki::ca_spec(7, "Extra CA 7")); },
     {CA_127, CA_8, CA_7, CA_7 + 1},
     false,
     false},
};

// One root per suite: key generation is the slow part of every case.
class CertRootTest : public ::testing::Test {
  protected:
    // Built once because key generation is slow, and held through a raw pointer so the static hook
    // can create it; every chain test's trusted root DER comes from it.
    static void SetUpTestSuite() { root_ = new pki::issued_t(pki::self_signed(pki::root_spec())); }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::vector<std::uint8_t> root_der() { return pki::to_der(root_->cert); }

    static pki::issued_t* root_;
};
pki::issued_t* CertRootTest::root_ = nullptr;

class ChainTest : public CertRootTest, public ::testing::WithParamInterface<chain_case_t> {};

TEST_P(ChainTest, VerifiesOnlyChainsThatFollowTheRule) {
    const auto& c = GetParam();
    auto profiles = partition_chain_specs();
    c.tweak(profiles);
    // Copies the shared root by value when it is the anchor; with other_root a fresh, unrelated
    // root issues the chain instead.
    const auto anchor = c.other_root ? pki::self_signed(pki::root_spec()) : *root_;
    const auto chain = pki::issue_chain(anchor, profiles);
    const auto leaf = xtc::read_cert(pki::to_der(chain[LEAF].cert));

    // The root goes in as DER and the leaf and intermediates as parsed handles; XTC_CHAIN is the
    // rule these partition chains are judged by.
    const auto key = xtc::detail::get_cert_key_with_root(root_der(), xtc::XTC_CHAIN, leaf,
                                                         stack_of(chain, c.untrusted));

    // A null key is the only sign of failure; on success the key must be the leaf's own, not that
    // of any CA.
    EXPECT_EQ(key != nullptr, c.verifies);
    if (c.verifies) {
        EXPECT_TRUE(same_key(key, chain[LEAF].key));
    }
}

INSTANTIATE_TEST_SUITE_P(Cert, ChainTest, ::testing::ValuesIn(CHAIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertRootTest, ChallengeChainFromDerBlobsGivesTheLeafRsaKey) {
    // The challenge chain holds a leaf at 0 and intermediates at 1 and 2; with the root that makes
    // the chain of four noted below.
    const auto chain = pki::mint_challenge_chain(*root_);
    const auto leaf = xtc::read_cert(pki::to_der(chain[0].cert));
    const auto intermediates = stack_of(chain, {1, 2});
    ASSERT_TRUE(leaf && intermediates);

    const auto key =
        xtc::detail::get_cert_key_with_root(root_der(), xtc::PEC_CHAIN, leaf, intermediates);
    ASSERT_TRUE(same_key(key, chain[0].key));
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
    // A chain of four is no tunnel chain.
    EXPECT_FALSE(
        xtc::detail::get_cert_key_with_root(root_der(), xtc::XTC_CHAIN, leaf, intermediates));
}

// A valid partition chain under the same root still fails when it is judged by the challenge rule
// instead.
TEST_F(CertRootTest, PartitionChainDoesNotPassTheChallengeRule) {
    const auto chain = pki::issue_chain(*root_, partition_chain_specs());
    const auto leaf = xtc::read_cert(pki::to_der(chain[LEAF].cert));
    EXPECT_FALSE(xtc::detail::get_cert_key_with_root(root_der(), xtc::PEC_CHAIN, leaf,
                                                     stack_of(chain, {CA_127, CA_8, CA_7})));
}

TEST_F(CertRootTest, MintedTlsServerCertificateFitsLoopback) {
    temp_dir_t dir;
    // Writes the deployment under the temporary directory, TLS files included, for partition 1001.
    pki::mint_deployment(*root_, dir.path(), {{1001}, "acme-domain", 0});
    const auto server = pki::load_cert(dir.path() / "tls" / "server.pem");
    const auto ca = pki::load_cert(dir.path() / "tls" / "ca-bundle.pem");
    // X509_get_pubkey returns a reference the caller owns, hence the wrapper with EVP_PKEY_free.
    EXPECT_TRUE(same_key(xtc::pkey_handle(X509_get_pubkey(server.get()), EVP_PKEY_free),
                         pki::load_key(dir.path() / "tls" / "server.key")));
    // Both the loopback IP and the name localhost must match the certificate's names, each check
    // returning 1 on a match.
    EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr), 1);
    // The server-TLS purpose makes verification also check that the certificate is fit to serve
    // TLS, trusting only the written CA bundle.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST_F(CertRootTest, DeploymentDeviationsReachTheWrittenFiles) {
    struct deviation_t {
        std::function<void(pki::deployment_options_t&)> apply;
        bool verifies;
    };
    // The same kinds of faults as in the chain cases, but applied through deployment options so
    // they must reach the written files: dropping CA marking and expiring every certificate still
    // verify, while a not-yet-valid partition, CA codes in the order 8, 127, 7 and partition code
    // 32 do not.
    const deviation_t deviations[] = {
        {[](auto& o) { o.ca_marking = false; }, true},
        {[](auto& o) { o.ca_validity = o.partition_validity = pki::EXPIRED; }, true},
        {[](auto& o) { o.partition_validity = pki::NOT_YET_VALID; }, false},
        {[](auto& o) {
             o.ca_codes = {8, 127, 7};
         },
         false},
        {[](auto& o) { o.partition_code = 32; }, false},
    };
    for (std::size_t i = 0; i < std::size(deviations); ++i) {
        // Declared inside the loop, so each deviation writes into its own directory, which is
        // removed before the next one.
        temp_dir_t dir;
        pki::deployment_options_t options{{1001}, "acme-domain", 0};
        deviations[i].apply(options);
        pki::mint_deployment(*root_, dir.path(), options);
        // The chain is read back from partition-1001.pem and ca.pem by path, exactly as written.
        const auto key = xtc::detail::get_cert_key_with_root(
            root_der(), xtc::XTC_CHAIN,
            xtc::read_cert((dir.path() / "partition-1001.pem").string()),
            xtc::read_certs((dir.path() / "ca.pem").string()));
        EXPECT_EQ(key != nullptr, deviations[i].verifies) << "deviation " << i;
    }
}

TEST_F(CertRootTest, EmptyRuleOrMissingInputsFail) {
    const auto chain = pki::issue_chain(*root_, partition_chain_specs());
    const auto leaf = xtc::read_cert(pki::to_der(chain[LEAF].cert));
    const auto intermediates = stack_of(chain, {CA_127, CA_8, CA_7});
    // The same inputs first verify, so each failure below is caused only by the one input it
    // empties: the rule, the leaf, the intermediates or the root DER.
    ASSERT_TRUE(
        xtc::detail::get_cert_key_with_root(root_der(), xtc::XTC_CHAIN, leaf, intermediates));

    EXPECT_FALSE(
        xtc::detail::get_cert_key_with_root(root_der(), xtc::chain_rule{}, leaf, intermediates));
    EXPECT_FALSE(
        xtc::detail::get_cert_key_with_root(root_der(), xtc::XTC_CHAIN, nullptr, intermediates));
    EXPECT_FALSE(xtc::detail::get_cert_key_with_root(root_der(), xtc::XTC_CHAIN, leaf, nullptr));
    EXPECT_FALSE(xtc::detail::get_cert_key_with_root({}, xtc::XTC_CHAIN, leaf, intermediates));
}

// A root shaped like the manufacturer's: RSA 4096 with exponent 3, SHA-1 signatures, a
// validity that started long ago, no CA marking of its own.
TEST(CertLegacyRoot, Sha1RsaExponent3RootAnchorsAChain) {
    // A root with no CA marking of its own is still accepted as the anchor under XTC_CHAIN.
    auto root_spec = pki::root_spec();
    root_spec.key = {pki::key_spec_t::algorithm::rsa, "", 4096, 3};
    root_spec.digest = pki::digest_t::sha1;
    root_spec.validity = {-24 * pki::YEAR, 6 * pki::YEAR};
    root_spec.ca = false;
    const auto root = pki::self_signed(root_spec);

    auto profiles = partition_chain_specs();
    profiles[CA_7].digest = pki::digest_t::sha1;  // the only certificate the root signs
    const auto chain = pki::issue_chain(root, profiles);
    const auto key = xtc::detail::get_cert_key_with_root(
        pki::to_der(root.cert), xtc::XTC_CHAIN, xtc::read_cert(pki::to_der(chain[LEAF].cert)),
        stack_of(chain, {CA_127, CA_8, CA_7}));
    EXPECT_TRUE(same_key(key, chain[LEAF].key));
}

// --- identities ---------------------------------------------------------------------------

// A bare certificate whose subject holds one CN of the given ASN.1 string type; the name
// functions never look at signatures.
xtc::cert_handle cert_with_cn(const std::string& cn, int type = V_ASN1_UTF8STRING) {
    // The length is passed explicitly so embedded NUL bytes, as in a BMPString, survive; location
    // -1 appends the entry to the empty subject.
    xtc::cert_handle cert(X509_new(), X509_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(cn.data());
    EXPECT_EQ(X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, type,
                                         bytes, static_cast<int>(cn.size()), -1, 0),
              1);
    return cert;
}

struct partition_id_case_t {
    const char* name;
    std::string cn;
    std::optional<std::uint64_t> expected;
};

// Only digits are accepted, leading zeros included, and at most the first 20 are read: 21 digits
// are cut to 12345678901234567890, which fits in 64 bits, while twenty nines exceed
// 18446744073709551615 and give nothing.
const partition_id_case_t PARTITION_ID_CASES[] = {
    {"Plain", "12345", 12345},
    {"LeadingZeros", "0012345", 12345},
    {"TrailingSpace", "12345 ", std::nullopt},
    {"Letters", "abc", std::nullopt},
    {"Empty", "", std::nullopt},
    {"TwentyOneDigitsCutToTwenty", "123456789012345678901", 12345678901234567890ULL},
    {"TwentyDigitsBeyond64Bits", "99999999999999999999", std::nullopt},
};

void PrintTo(const partition_id_case_t& c, std::ostream* os) {
    *os << c.name;
}

class PartitionIdTest : public ::testing::TestWithParam<partition_id_case_t> {};

TEST_P(PartitionIdTest, ComesFromTheCommonName) {
    EXPECT_EQ(xtc::get_partition_id(cert_with_cn(GetParam().cn)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cert, PartitionIdTest, ::testing::ValuesIn(PARTITION_ID_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A subject without a CN and a null certificate both give nothing for either id.
TEST(CertIdentity, MissingCommonNameGivesNothing) {
    xtc::cert_handle bare(X509_new(), X509_free);
    EXPECT_FALSE(xtc::get_partition_id(bare));
    EXPECT_FALSE(xtc::get_domain_id(bare));
    EXPECT_FALSE(xtc::get_partition_id(nullptr));
    EXPECT_FALSE(xtc::get_domain_id(nullptr));
}

TEST(CertIdentity, DomainIdIsTheCommonNameInUtf8) {
    EXPECT_EQ(xtc::get_domain_id(cert_with_cn("ximora-dev-domain")), "ximora-dev-domain");
    // An empty CN gives an empty domain id, not nothing.
    EXPECT_EQ(xtc::get_domain_id(cert_with_cn("")), "");
    // "Dom\u00e4ne" as a BMPString: converted to UTF-8 for the domain, raw bytes for a serial.
    const std::string bmp("\0D\0o\0m\0\xe4\0n\0e", 12);
    EXPECT_EQ(xtc::get_domain_id(cert_with_cn(bmp, V_ASN1_BMPSTRING)), "Dom\xc3\xa4ne");
    // The NUL bytes in a BMP "12" are not digits, so no partition id comes out of it.
    EXPECT_FALSE(xtc::get_partition_id(cert_with_cn(std::string("\0"
                                                                "1\0"
                                                                "2",
                                                                4),
                                                    V_ASN1_BMPSTRING)));
}

// --- reading ------------------------------------------------------------------------------

class CertReadTest : public ::testing::Test {
  protected:
    // The test stops if the temporary directory could not be made. The two self-signed
    // certificates differ only in their common name, so X509_cmp can tell them apart.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        auto profile = pki::ca_spec(7, "first");
        first_ = pki::self_signed(profile).cert;
        profile.common_name = "second";
        second_ = pki::self_signed(profile).cert;
    }
    fs::path write(const std::string& name, const std::string& text) const {
        const auto path = dir_.path() / name;
        std::ofstream(path) << text;
        return path;
    }

    temp_dir_t dir_;
    pki::x509_ptr first_;
    pki::x509_ptr second_;
};

// Text before, between and after PEM blocks is skipped. read_certs keeps file order, and read_cert
// takes the first certificate.
TEST_F(CertReadTest, PemFileWithTwoCertificatesAndTrailingText) {
    const auto path = write("ca.pem", "leading words\n" + pki::to_pem(first_) +
                                          pki::to_pem(second_) + "unrelated text\n");
    // Emptying the OpenSSL error queue first means any error found afterwards comes from
    // read_certs.
    ERR_clear_error();
    const auto stack = xtc::read_certs(path.string());
    ASSERT_TRUE(stack);
    ASSERT_EQ(sk_X509_num(stack.get()), 2);
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the end of the file is no error";
    EXPECT_EQ(X509_cmp(sk_X509_value(stack.get(), 0), first_.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(stack.get(), 1), second_.get()), 0);

    const auto cert = xtc::read_cert(path.string());
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_cmp(cert.get(), first_.get()), 0);
}

// A readable file without certificates gives an empty stack but no single certificate, while a
// missing file gives null for both.
TEST_F(CertReadTest, FileWithoutCertificatesOrMissing) {
    const auto empty = write("empty.pem", "no certificates here\n");
    const auto stack = xtc::read_certs(empty.string());
    ASSERT_TRUE(stack);
    EXPECT_EQ(sk_X509_num(stack.get()), 0);
    EXPECT_FALSE(xtc::read_cert(empty.string()));
    EXPECT_FALSE(xtc::read_certs((dir_.path() / "missing.pem").string()));
    EXPECT_FALSE(xtc::read_cert((dir_.path() / "missing.pem").string()));
}

TEST_F(CertReadTest, CorruptBlockEndsTheList) {
    std::string corrupt = pki::to_pem(second_);
    // Flips one bit in the tenth character after the BEGIN line. Reading stops at the damaged
    // block, so the stack keeps the first certificate and drops the copy after it.
    corrupt[corrupt.find('\n') + 10] ^= 0x01;  // inside the base64 body
    const auto path = write("ca.pem", pki::to_pem(first_) + corrupt + pki::to_pem(first_));
    const auto stack = xtc::read_certs(path.string());
    ASSERT_TRUE(stack);
    EXPECT_EQ(sk_X509_num(stack.get()), 1);
}

TEST_F(CertReadTest, DerList) {
    const auto good = pki::to_der(first_);
    auto trailing = good;
    trailing.push_back(0x00);  // bytes after one certificate are ignored
    ASSERT_TRUE(xtc::read_cert(trailing));
    // Empty bytes give no certificate.
    EXPECT_FALSE(xtc::read_cert(std::vector<std::uint8_t>{}));

    const auto both = xtc::read_certs({good, pki::to_der(second_)});
    ASSERT_TRUE(both);
    EXPECT_EQ(sk_X509_num(both.get()), 2);
    // Unlike a damaged PEM block, one unparsable DER blob makes the whole list null.
    EXPECT_FALSE(xtc::read_certs({good, std::vector<std::uint8_t>{0x30, 0x03, 0x02, 0x01}}));
    // An empty list gives an empty stack, not null.
    const auto none = xtc::read_certs(std::vector<std::vector<std::uint8_t>>{});
    ASSERT_TRUE(none);
    EXPECT_EQ(sk_X509_num(none.get()), 0);
}

// --- the compiled-in development root and ximora-pki's deployment layout -------------------

class DevRootTest : public ::testing::Test {
  protected:
    // The development root's key is needed to mint certificates, so without XIMORA_DEV_ROOT_DIR
    // every test here is skipped.
    void SetUp() override {
#ifdef XIMORA_DEV_ROOT_DIR
        root_ = pki::load_root(XIMORA_DEV_ROOT_DIR);
#else
        GTEST_SKIP() << "built with a deployment trust root; its key is not here";
#endif
    }
    pki::issued_t root_;
};

TEST_F(DevRootTest, CompiledInRootIsTheDevelopmentRoot) {
    const auto der = pki::to_der(root_.cert);
    const auto built_in = xtc::built_in_root();
    // The compiled-in root must match the loaded root byte for byte.
    EXPECT_TRUE(std::equal(der.begin(), der.end(), built_in.begin(), built_in.end()));
}

TEST_F(DevRootTest, MintedDeploymentVerifiesAgainstTheCompiledInRoot) {
    temp_dir_t dir;
    // Two partitions are minted, and ca.pem then holds three certificates, the first being the CA
    // whose CN is the domain id.
    pki::mint_deployment(root_, dir.path(), {{1001, 1002}, "acme-domain", 0});
    const auto ca = (dir.path() / "ca.pem").string();

    const auto cas = xtc::read_certs(ca);
    ASSERT_TRUE(cas);
    ASSERT_EQ(sk_X509_num(cas.get()), 3);
    // sk_X509_value returns a pointer the stack still owns, so it is duplicated before cert_handle
    // takes ownership and frees it.
    EXPECT_EQ(
        xtc::get_domain_id(xtc::cert_handle(X509_dup(sk_X509_value(cas.get(), 0)), X509_free)),
        "acme-domain");
    for (std::uint64_t serial : {1001, 1002}) {
        const auto base = dir.path() / ("partition-" + std::to_string(serial));
        const auto cert = xtc::read_cert(base.string() + ".pem");
        // Unlike get_cert_key_with_root, no root is passed here; each partition's key must match
        // its written .key file, and its CN must give its serial.
        const auto key = xtc::get_cert_key(xtc::XTC_CHAIN, cert, cas);
        EXPECT_TRUE(same_key(key, pki::load_key(base.string() + ".key"))) << serial;
        EXPECT_EQ(xtc::get_partition_id(cert), serial);
    }

    // Reads the whole file as bytes; a file that can't be opened gives an empty vector.
    auto read_der = [&](const char* name) {
        std::ifstream in(dir.path() / "pec-chain" / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    // The challenge chain on disk is a leaf plus the 8 and 7 intermediates, judged by the
    // challenge rule.
    const auto pec_key = xtc::get_cert_key(xtc::PEC_CHAIN, xtc::read_cert(read_der("leaf.der")),
                                           xtc::read_certs({read_der("8.der"), read_der("7.der")}));
    EXPECT_TRUE(same_key(pec_key, pki::load_key(dir.path() / "pec-chain" / "leaf.key")));
    // The challenge's key is its own, even in test programs that share RSA keys between
    // deployments: a service answering with its TLS key must fail the challenge.
    EXPECT_FALSE(same_key(pec_key, pki::load_key(dir.path() / "tls" / "server.key")));
}

}  // namespace
