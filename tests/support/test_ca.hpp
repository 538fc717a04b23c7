/*
 * Builds X509 certificates in memory, signs them and hands them out as PEM text or files. The
 * TestCa constructor makes a self-signed root. Each issue() call then makes a new key and a
 * certificate that carries the root's subject as its issuer and is signed with the root's key.
 * Signing comes last in both, because the signature covers the names, dates and extensions set
 * before it. A result that goes through check() ends as a std::runtime_error when the step failed.
 */
#pragma once

// A certificate authority made at test time with OpenSSL, and server
// certificates issued by it, so TLS peers in tests are verified for real:
// trusted through SSL_CERT_FILE (OpenSSL's default paths) or an NSS
// database, never through a switch that turns verification off. Keys are
// EC P-256, quick to make; certificates are valid from an hour ago for two
// days.

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallyslip::testing {

namespace test_ca_detail {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

inline Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". Some values are worked
// out from the certificates passed in: "hash" reads the public key of `cert`, and "keyid" reads
// the subject key identifier of `issuer`, so both must be set already. For a self-signed
// certificate the two are the same object.
inline void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    // The certificate takes a copy, appended at the end (-1), so the extension made here still has
    // to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline Cert new_cert(const std::string& common_name, long serial, EVP_PKEY* key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Both offsets are seconds from now, 3600 back and 172800 ahead. The hour behind leaves room
    // for a peer whose clock runs a little late.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // This points into the certificate itself, so the entry added below changes `cert` directly
    // and the name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

inline std::string cert_pem(X509* cert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    // `data` points into memory that the BIO owns, so the text is copied into a string before
    // `bio` goes out of scope.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase the key is written unencrypted, so a server can load it
    // without a prompt.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings out write errors that buffering would hide until the destructor. A file that
    // could not be opened fails here too.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace test_ca_detail

// A server certificate and its key, as PEM files.
struct IssuedCert {
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "TallySlip Test CA") : key_(test_ca_detail::new_key()) {
        using namespace test_ca_detail;
        cert_ = new_cert(common_name, 1, key_.get());
        // Issuer equal to subject marks the certificate as self-signed, the root of the chain.
        X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
        add_extension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // issue() depends on this identifier: its "keyid" extension copies it from the root.
        add_extension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
        check(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "signing the CA certificate");
    }

    std::string cert_pem() const { return test_ca_detail::cert_pem(cert_.get()); }
    void write_cert(const std::filesystem::path& file) const { test_ca_detail::write_file(file, cert_pem()); }

    // A certificate for a TLS server, `subject_alt_names` in OpenSSL's form
    // ("IP:127.0.0.1", "DNS:provider.test"), written as `<dir>/<stem>.pem`
    // and `<dir>/<stem>.key`.
    IssuedCert issue(const std::filesystem::path& dir, const std::string& stem,
                     const std::string& subject_alt_names = "IP:127.0.0.1") {
        using namespace test_ca_detail;
        Key key = new_key();
        // The root has serial 1, so the first certificate issued gets 2 and the next 3. `stem`
        // serves both as the common name and as the file name.
        Cert cert = new_cert(stem, ++serial_, key.get());
        X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
        add_extension(cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), cert_.get(), NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), cert_.get(), NID_subject_alt_name, subject_alt_names);
        add_extension(cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
        check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "signing a server certificate");
        IssuedCert out{dir / (stem + ".pem"), dir / (stem + ".key")};
        // The qualified name is needed, since plain cert_pem would find the member function
        // without parameters. A repeated `stem` in the same folder overwrites the earlier files.
        write_file(out.cert_file, test_ca_detail::cert_pem(cert.get()));
        write_file(out.key_file, key_pem(key.get()));
        return out;
    }

private:
    test_ca_detail::Key key_;
    test_ca_detail::Cert cert_;
    long serial_ = 1;
};

}  // namespace tallyslip::testing
