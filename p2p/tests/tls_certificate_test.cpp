// libp2p TLS certificates: generation, verification and the refusals.
#include <gtest/gtest.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "p2p/tests/support/ids.hpp"
#include "p2p/tests/support/x509.hpp"
#include "p2p/tls/certificate.hpp"
#include "p2p/tls/der.hpp"

namespace p2p::tls {
namespace VELTHORNE_UNITY_ID {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The decode result is dereferenced without a check, so pass only well-formed hex literals.
base::Bytes unhex(std::string_view s) { return *base::hex_decode(s); }

Ed25519KeyPair key_from(std::uint8_t fill) { return test::filled_key(fill); }

// The four certificates of the libp2p TLS test vectors (hex DER).
constexpr std::string_view kVectorEd25519 =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
    "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed36450180992"
    "3d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde"
    "92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d2"
    "8427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
constexpr std::string_view kVectorEcdsa =
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
    "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
    "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
    "d72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d7"
    "04a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940"
    "a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf375cb0e5"
    "088a";
constexpr std::string_view kVectorSecp256k1 =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
    "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e4955892776c0970"
    "542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef83"
    "3169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08"
    "b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0";
constexpr std::string_view kVectorInvalid =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a30"
    "0806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a1309"
    "6c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c831ca8"
    "5e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37e381569e"
    "a381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d030107"
    "03420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3d"
    "d72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e"
    "2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717"
    "358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3fd56ee"
    "f0d0df";

// Pins the verifier to a fixed certificate and a fixed peer id, so a mistake shared by generate
// and verify, which the round-trip test would let through, still shows up here.
TEST(TlsCertificate, SpecVectorEd25519) {
  const base::Bytes der = unhex(kVectorEd25519);
  auto id = verify(der);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->to_string(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  // The walk finds the SubjectPublicKeyInfo the extension signature covers.
  auto parts = der::split_certificate(der);
  ASSERT_TRUE(parts);
  // 0x30 0x59 opens a SEQUENCE with 89 bytes of contents. Adding its two header bytes gives the 91
  // checked on the next line, so the spki view has to include its own header and not just the
  // contents.
  EXPECT_EQ(base::hex_encode(parts->spki).substr(0, 8), "30593013");
  EXPECT_EQ(parts->spki.size(), 91u);
}

// Host keys other than Ed25519 are not used by this stack: refused by type,
// before their signature is looked at (vector 4 differs only in signature).
TEST(TlsCertificate, SpecVectorsOtherKeyTypesRefused) {
  // The second member is the key type number of the libp2p key protobuf, as the text the error
  // carries: 3 for ECDSA, 2 for secp256k1.
  for (auto [hex, type] : {std::pair{kVectorEcdsa, "3"}, std::pair{kVectorSecp256k1, "2"},
                           std::pair{kVectorInvalid, "3"}}) {
    auto id = verify(unhex(hex));
    ASSERT_FALSE(id);
    // Compares the whole Error, detail included, so a refusal with the right code but the wrong
    // type number fails too.
    EXPECT_EQ(id.error(), (Error{Errc::kUnsupportedKeyType, type}));
    EXPECT_EQ(id.error().to_string(), std::string("tls: unsupported host key type: ") + type);
  }
}

// The peer id that comes back belongs to the host identity, not to the certificate's own key: two
// certificates made for one identity have different keys yet stand for the same peer.
TEST(TlsCertificate, GenerateVerifyRoundTrip) {
  const auto identity = key_from(7);
  auto cert = generate(identity);
  ASSERT_TRUE(cert) << cert.error().to_string();
  EXPECT_FALSE(cert->private_key_der.empty());
  auto id = verify(cert->der);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, PeerId::from_public_key(identity.public_key()));

  // Every certificate gets its own key.
  auto other = generate(identity);
  ASSERT_TRUE(other);
  EXPECT_NE(base::hex_encode(der::split_certificate(other->der)->spki),
            base::hex_encode(der::split_certificate(cert->der)->spki));
  // The four-iterator form of std::equal also compares lengths, so certificates of different size
  // count as different instead of being read past the shorter one's end.
  EXPECT_FALSE(std::equal(other->der.begin(), other->der.end(), cert->der.begin(), cert->der.end()));

  // The key loads into GnuTLS credentials together with the certificate.
  gnutls_certificate_credentials_t creds = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&creds), 0);
  gnutls_datum_t c{cert->der.data(), static_cast<unsigned>(cert->der.size())};
  // gnutls_datum_t holds a non-const pointer even for input, hence the const_cast; GnuTLS only
  // reads the key here.
  gnutls_datum_t k{const_cast<unsigned char*>(cert->private_key_der.data()),
                   static_cast<unsigned>(cert->private_key_der.size())};
  // Negative results are errors. GnuTLS also checks here that the private key matches the
  // certificate, so this shows that the two halves returned by generate belong together, beyond
  // each one parsing.
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(creds, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  gnutls_certificate_free_credentials(creds);
}

TEST(TlsCertificate, Validity) {
  const auto identity = key_from(1);
  const auto made = Clock::now();
  // Passing the time in fixes the validity window to `made`, so the offsets below are exact
  // however long the test takes.
  auto cert = generate(identity, made);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(verify(cert->der, made - 30min));  // an hour of clock skew allowed
  // Two hours before `made` lies outside the one-hour allowance, while the 30 minutes above lie
  // inside it; together they bracket the start of validity.
  auto early = verify(cert->der, made - 2h);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, Errc::kNotYetValid);
  // 24 * 365 * 101 is 884,760 hours, or 36,865 days: beyond the end of validity, yet still within
  // what a 64-bit nanosecond clock can hold.
  auto late = verify(cert->der, made + 24h * 365 * 101);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, Errc::kExpired);
  EXPECT_EQ(late.error().to_string(), "tls: certificate expired");
}

// A chain must hold exactly one certificate. The two-element case repeats a certificate that has
// just passed by itself, so the refusal can come only from the count.
TEST(TlsCertificate, Chain) {
  auto cert = generate(key_from(2));
  ASSERT_TRUE(cert);
  const base::BytesView one[] = {cert->der};
  EXPECT_TRUE(verify_chain(one));
  const base::BytesView two[] = {cert->der, cert->der};
  EXPECT_EQ(verify_chain(two).error().code, Errc::kTooManyCertificates);
  EXPECT_EQ(verify_chain({}).error().code, Errc::kNoCertificate);
}

// Builds certificates with chosen extensions, validity and signer, using
// GnuTLS directly, to show what the verifier refuses.
struct Ext {
  // Dotted decimal text, as GnuTLS takes it, not the encoded bytes.
  std::string oid;
  base::Bytes value;
  // Last and defaulted, so the brace lists in the cases can leave it out for ordinary extensions.
  bool critical = false;
};

struct Built {
  base::Bytes der;
  base::Bytes spki;
};

// An empty `value` in `exts` stands for the SignedKey over this certificate's
// key claiming `identity`, signed by `signer` (default: `identity` itself).
// `patch`, when given, edits the signed TBS bytes (same length) and the
// certificate is signed again over the result.
base::Bytes build(const std::vector<Ext>& exts, const Ed25519KeyPair& identity,
                  const Ed25519KeyPair* signer = nullptr,
                  const std::function<void(base::Bytes&)>& patch = {}) {
  // This P-256 key belongs to the certificate and signs it; the Ed25519 identity appears only
  // inside the extension.
  gnutls_x509_privkey_t key = test::new_p256_key();
  // Taken before any extension is added, because the SignedKey signature covers these bytes and
  // binds the identity to this very certificate key.
  const base::Bytes spki = test::spki_of(key);
  const unsigned char serial[] = {0x01, 0x02};
  gnutls_x509_crt_t crt = test::new_crt(key, serial);
  for (const auto& e : exts) {
    // The claimed public key stays that of `identity` even when `signer` differs. With identity 3
    // and signer 4, the extension names key 3 but carries a signature by key 4, which the verifier
    // must refuse.
    const base::Bytes v =
        e.value.empty() ? test::signed_key_for(signer ? *signer : identity, identity.public_key(), spki) : e.value;
    // EXPECT rather than ASSERT, here and below: the ASSERT macros return without a value, which
    // does not compile in a function returning Bytes.
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, e.oid.c_str(), v.data(), v.size(), e.critical), 0);
  }
  // Issuer and subject are the same object, so the certificate is self-signed. It has to follow
  // the loop, since the signature covers the extensions.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t d;
  // GnuTLS allocates d.data and the caller owns it, so the bytes are copied into `out` before
  // gnutls_free.
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), 0);
  base::Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  if (patch) {
    auto parts = der::split_certificate(out);
    // A copy, since parts->tbs is a view into `out`. The patch must keep the length because the
    // DER length headers inside the TBS are not recomputed; only the outermost SEQUENCE is written
    // anew.
    base::Bytes tbs(parts->tbs.begin(), parts->tbs.end());
    patch(tbs);
    base::BytesView rest = out;
    auto outer = der::read(rest);
    base::BytesView body = outer->value;
    (void)der::read(body);
    // The first element of the body, the TBS, was skipped by the read above; this second one is
    // the signature algorithm. It can be reused whole, header included, because key and digest are
    // the same as before.
    const auto alg = der::read(body)->whole;
    gnutls_privkey_t priv;
    gnutls_privkey_init(&priv);
    // With flags 0 the abstract key refers to `key` instead of copying it, so `priv` must be
    // released before `key` is.
    gnutls_privkey_import_x509(priv, key, 0);
    gnutls_datum_t in{tbs.data(), static_cast<unsigned>(tbs.size())};
    gnutls_datum_t sig;
    EXPECT_EQ(gnutls_privkey_sign_data(priv, GNUTLS_DIG_SHA256, 0, &in, &sig), 0);
    // The first content byte of a BIT STRING counts the unused bits at its end; a signature is
    // whole bytes, so it is zero.
    base::Bytes bits{0x00};
    bits.insert(bits.end(), sig.data, sig.data + sig.size);
    gnutls_free(sig.data);
    gnutls_privkey_deinit(priv);
    // Rebuilds the three parts of a certificate in their fixed order: TBS, algorithm, signature.
    base::Bytes cert_body = tbs;
    cert_body.insert(cert_body.end(), alg.begin(), alg.end());
    der::write(cert_body, der::kBitString, bits);
    // `alg` still points into `out`, so clearing is possible only now that its bytes have been
    // copied into cert_body.
    out.clear();
    der::write(out, der::kSequence, cert_body);
  }
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

// Differs from the libp2p extension OID in the last arc only, 9 instead of 1. Both values encode
// in one byte, so swapping them keeps every length intact.
constexpr const char* kLookAlikeOid = "1.3.6.1.4.1.53594.1.9";

void to_libp2p_oid(base::Bytes& tbs) {
  // The encoded form of kLookAlikeOid. 53594 takes three base-128 digits: 3 * 16384 + 34 * 128 +
  // 90, giving 83 a2 5a.
  const base::Bytes look_alike = unhex("2b0601040183a25a0109");
  auto it = std::search(tbs.begin(), tbs.end(), look_alike.begin(), look_alike.end());
  // Without this check a failed search would write through the end iterator. It also shows that
  // GnuTLS really stored the look-alike extension.
  ASSERT_NE(it, tbs.end());
  it[look_alike.size() - 1] = 0x01;
}

TEST(TlsCertificate, ExtensionRefusals) {
  const auto identity = key_from(3);
  const auto stranger = key_from(4);
  const std::string oid(kExtensionOid);
  const base::Bytes good_pk = key_to_protobuf(identity.public_key());
  // Has the length of an Ed25519 signature but is only filler. The cases using it expect errors
  // other than kBadExtensionSignature, so the defect must be found before the signature is
  // checked.
  const base::Bytes sig64(64, 0xab);
  struct Case {
    const char* name;
    base::Bytes der;
    Errc want;
  };
  // An entry with value {} gets a real SignedKey from build, so in those cases only the named
  // defect can cause the refusal. The remaining cases supply their own bytes and break the
  // extension's contents themselves.
  const Case cases[] = {
      {"signed by another key", build({{oid, {}}}, identity, &stranger), Errc::kBadExtensionSignature},
      {"missing", build({}, identity), Errc::kMissingExtension},
      {"only unrelated extension", build({{"1.2.3.4", {0x05, 0x00}}}, identity), Errc::kMissingExtension},
      // GnuTLS replaces an extension set twice: write a look-alike OID (same
      // length) and turn it into a second libp2p one in the signed bytes.
      {"duplicated", build({{oid, {}}, {kLookAlikeOid, {}}}, identity, nullptr, to_libp2p_oid),
       Errc::kDuplicateExtension},
      {"not DER", build({{oid, {0x01, 0x02, 0x03}}}, identity), Errc::kMalformedExtension},
      {"bytes after SignedKey",
       build({{oid, [&] {
                 // A well-formed SignedKey followed by one extra zero byte: the decoder has to
                 // account for the whole extension value, not just a valid prefix.
                 auto v = der::encode_signed_key(good_pk, sig64);
                 v.push_back(0);
                 return v;
               }()}},
             identity),
       Errc::kMalformedExtension},
      {"public key not protobuf", build({{oid, der::encode_signed_key(base::Bytes{0xff}, sig64)}}, identity),
       Errc::kMalformedExtension},
      {"RSA host key",
       build({{oid, der::encode_signed_key(unhex("080012050102030405"), sig64)}}, identity), Errc::kUnsupportedKeyType},
      {"unknown critical extension", build({{oid, {}}, {"1.2.3.4", {0x05, 0x00}, true}}, identity),
       Errc::kUnknownCriticalExtension},
  };
  for (const auto& c : cases) {
    auto id = verify(c.der);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().code, c.want) << c.name << ": " << id.error().to_string();
  }
  // Unknown non-critical extensions are ignored; a critical libp2p one is fine.
  EXPECT_TRUE(verify(build({{"1.2.3.4", {0x05, 0x00}}, {oid, {}}}, identity)));
  // The critical flag matters only for OIDs the verifier does not know, so marking the libp2p
  // extension critical must not trip the check for unknown critical ones.
  EXPECT_TRUE(verify(build({{oid, {}, true}}, identity)));
  // The honest version of the first case passes.
  EXPECT_EQ(*verify(build({{oid, {}}}, identity)), PeerId::from_public_key(identity.public_key()));
}

TEST(TlsCertificate, OuterEncodingRefusals) {
  auto cert = generate(key_from(5));
  ASSERT_TRUE(cert);
  const base::Bytes& good = cert->der;
  // Works on a copy, so each case starts from the intact certificate and carries a single change.
  auto with = [&](auto change) {
    base::Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    base::Bytes der;
    Errc want;
  };
  // Adding or removing a byte makes the outer length disagree with the data. The last byte of a
  // certificate lies in the signature BIT STRING, so flipping it leaves all lengths valid and only
  // the signature check can notice.
  const Case cases[] = {
      {"trailing byte", with([](base::Bytes& b) { b.push_back(0); }), Errc::kMalformedCertificate},
      {"truncated", with([](base::Bytes& b) { b.pop_back(); }), Errc::kMalformedCertificate},
      {"empty", {}, Errc::kMalformedCertificate},
      {"self-signature flipped", with([](base::Bytes& b) { b.back() ^= 0x01; }), Errc::kBadSelfSignature},
      // A byte inside the signed part: the self-signature no longer holds.
      {"tbs changed", with([](base::Bytes& b) { b[b.size() / 2] ^= 0x01; }), Errc::kBadSelfSignature},
  };
  for (const auto& c : cases) {
    auto id = verify(c.der);
    ASSERT_FALSE(id) << c.name;
    // A flipped byte may also break the encoding GnuTLS reads; either is a refusal.
    if (std::string_view(c.name) == "tbs changed") {
      // The middle byte may land in the certificate key or in the SignedKey, where the extension
      // signature can be what fails. Several codes are therefore accepted, and the row's `want` is
      // not compared.
      EXPECT_TRUE(id.error().code == Errc::kBadSelfSignature || id.error().code == Errc::kMalformedCertificate ||
                  id.error().code == Errc::kBadExtensionSignature)
          << id.error().to_string();
    } else {
      EXPECT_EQ(id.error().code, c.want) << c.name << ": " << id.error().to_string();
    }
  }
}

TEST(TlsDer, Reader) {
  struct Case {
    const char* hex;
    bool ok;
  };
  // Each row is a tag, a length and the contents. 0402aa announces two bytes but holds one, and
  // the lone 04 ends before its length.
  const Case cases[] = {
      {"0400", true},
      {"040101", true},
      {"0481", false},          // length bytes missing
      {"048101", false},        // long form for a short length
      {"04820001", false},      // leading zero length byte
      {"0480", false},          // indefinite length
      {"0485ffffffffff", false},  // 5 length bytes
      {"0402aa", false},        // contents truncated
      {"1f0100", false},        // high tag number
      {"04", false},
  };
  for (const auto& c : cases) {
    const base::Bytes b = unhex(c.hex);
    base::BytesView in = b;
    EXPECT_EQ(der::read(in).has_value(), c.ok) << c.hex;
    if (!c.ok) {
      // read advances the view only on success; after a refusal it must still cover all the input.
      EXPECT_EQ(in.size(), b.size()) << c.hex;
    }
  }
  // Long lengths round-trip through the writer.
  for (std::size_t n : {0u, 127u, 128u, 255u, 256u, 70000u}) {
    base::Bytes out;
    // The sizes sit on the edges of the length encoding: 127 is the last to fit the short form,
    // 128 and 255 need one length byte after the 0x81 prefix, 256 needs two, and 70000 (0x011170)
    // needs three.
    der::write(out, der::kOctetString, base::Bytes(n, 0x11));
    base::BytesView in = out;
    auto t = der::read(in);
    ASSERT_TRUE(t) << n;
    EXPECT_EQ(t->value.size(), n);
    // An empty view means header and contents were consumed exactly, with nothing left over.
    EXPECT_TRUE(in.empty());
  }
  // Two OCTET STRINGs in a SEQUENCE: contents of two bytes and one byte take 4 + 3 = 7 bytes with
  // their headers. The different sizes make swapped fields show up.
  const base::Bytes encoded = der::encode_signed_key(base::Bytes{1, 2}, base::Bytes{3});
  auto sk = der::decode_signed_key(encoded);
  ASSERT_TRUE(sk);
  EXPECT_EQ(base::hex_encode(sk->public_key), "0102");
  EXPECT_EQ(base::hex_encode(sk->signature), "03");
  // The lengths in these three inputs are all consistent, so the refusals come from the structure:
  // a SignedKey has exactly two fields, both OCTET STRINGs.
  EXPECT_FALSE(der::decode_signed_key(unhex("3003040100")));        // one field
  EXPECT_FALSE(der::decode_signed_key(unhex("3009040101040102040103")));  // three fields
  EXPECT_FALSE(der::decode_signed_key(unhex("3006020101040102")));  // INTEGER, not OCTET STRING
}

}  // namespace
}  // namespace p2p::tls
