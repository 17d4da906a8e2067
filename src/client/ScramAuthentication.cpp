/*
 * Runs the client side of a SCRAM exchange in three calls. Start builds the client-first message
 * around a fresh nonce. Answer checks the server-first message, computes the client proof and
 * keeps the server signature it expects. Finish compares the broker's final signature with it.
 * FStage enforces that order: a call out of turn returns an error text. Every step reports failure
 * as a non-empty string and success as an empty one.
 */
#include "ScramAuthentication.h"

#include <QByteArray>

#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TlsModule.h"

namespace {

const unsigned char *U(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

std::string Base64(const std::string &aBytes) {
  return QByteArray(aBytes.data(), qsizetype(aBytes.size())).toBase64().toStdString();
}

// False for anything that is not strict base64.
bool FromBase64(const std::string &aText, std::string &aBytes) {
  // AbortOnBase64DecodingErrors makes a character outside the alphabet, or bad padding, fail the
  // decode instead of being skipped.
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray(aText.data(), qsizetype(aText.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  aBytes = decoded.decoded.toStdString();
  return true;
}

// saslname: '=' and ',' are the only characters the format reserves.
std::string SaslName(const std::string &aName) {
  // Each reserved character is escaped: "a,b=c" becomes "a=2Cb=3Dc", so a username cannot add
  // attributes of its own.
  std::string out;
  for (const char c : aName) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out += c;
  }
  return out;
}

// The attributes of a message, "a=value" apart by commas, in order.
std::vector<std::pair<char, std::string>> Attributes(const std::string &aMessage) {
  // A field whose second character is not '=' gets the key '\0'. For example, "r=ab,i=4" gives
  // ('r',"ab") and ('i',"4"). Empty input still gives one entry, ('\0',""), so callers may always
  // read front().
  std::vector<std::pair<char, std::string>> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = aMessage.find(',', at);
    const std::string field = aMessage.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    out.emplace_back(field.size() >= 2 && field[1] == '=' ? field[0] : '\0', field.size() >= 2 ? field.substr(2) : "");
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

std::string Xor(std::string a, const std::string &b) {
  // Only the common prefix is combined and a keeps its own length; here both operands are one
  // digest long.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = char(a[i] ^ b[i]);
  return a;
}

} // namespace

TScramAuthentication::TScramAuthentication(TVyrDigest aDigest, std::string aUsername, std::string aPassword)
    : FCrypto(CryptoModuleFunctions()), FDigest(aDigest), FUsername(std::move(aUsername)),
      FPassword(std::move(aPassword)) {}

// Any digest other than vdSha1 is named SHA-256.
std::string TScramAuthentication::Name() const { return FDigest == vdSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256"; }

// 24 random bytes in base64: printable, and never a comma.
std::string TScramAuthentication::Random() {
  // The fixed nonce, once set, replaces randomness in every later Start.
  if (!FFixedNonce.empty()) return FFixedNonce;
  unsigned char bytes[24];
  if (!FCrypto.RandomBytes(bytes, sizeof bytes)) throw std::runtime_error("no random bytes for the SCRAM nonce");
  // 24 bytes make exactly 32 base64 characters, with no padding and no comma to split the
  // attribute.
  return Base64(std::string(reinterpret_cast<const char *>(bytes), sizeof bytes));
}

std::string TScramAuthentication::Start() {
  FNonce = Random();
  // The bare part is kept because the AuthMessage built in Answer begins with it.
  FClientFirstBare = "n=" + SaslName(FUsername) + ",r=" + FNonce;
  FServerSignature.clear();
  FStage = stFirstSent;
  // gs2 header "n,,": no channel binding, no authorization identity.
  return "n,," + FClientFirstBare;
}

std::string TScramAuthentication::Answer(const std::string &aServerData, std::string &aReply) {
  if (FStage != stFirstSent) return "the broker continued a SCRAM exchange that had no further step";
  // Set before any check, so every early return below also ends the exchange, and a repeated
  // server-first message is refused by the check above.
  FStage = stDone; // whatever follows, this exchange has no second server-first message
  const auto attrs = Attributes(aServerData);
  if (attrs.front().first == 'e') return "the broker's SCRAM error: " + attrs.front().second;
  if (attrs.front().first == 'm') return "the broker requires a SCRAM extension this client does not know";
  if (attrs.size() < 3 || attrs[0].first != 'r' || attrs[1].first != 's' || attrs[2].first != 'i')
    return "the broker's SCRAM message does not give the nonce, salt and iteration count (r=, s=, i=): '" +
           aServerData + "'";
  const std::string &nonce = attrs[0].second;
  // The broker must extend our nonce, never only repeat it: the nonce has to be strictly longer
  // and start with ours.
  if (nonce.size() <= FNonce.size() || nonce.compare(0, FNonce.size(), FNonce) != 0)
    return "the broker's SCRAM nonce does not extend ours";
  std::string salt;
  if (!FromBase64(attrs[1].second, salt) || salt.empty()) return "the broker's SCRAM salt is not base64: '" + attrs[1].second + "'";
  const std::string &count = attrs[2].second;
  unsigned iterations = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // from_chars must consume the whole text, so "4096x" or "" fail; 0 and anything above
  // MaxIterations fail too.
  if (error != std::errc() || end != count.data() + count.size() || iterations == 0 || iterations > MaxIterations)
    return "the broker's SCRAM iteration count '" + count + "' is not from 1 to " + std::to_string(MaxIterations);

  const std::size_t size = VyrDigestSize(FDigest);
  std::string salted(size, '\0'), clientKey(size, '\0'), storedKey(size, '\0'), clientSignature(size, '\0'),
      serverKey(size, '\0'), serverSignature(size, '\0');
  const auto out = [](std::string &s) { return reinterpret_cast<unsigned char *>(s.data()); };
  const auto hmac = [&](const std::string &key, const std::string &data, std::string &result) {
    return FCrypto.Hmac(FDigest, U(key), key.size(), U(data), data.size(), out(result)) == 1;
  };
  // The channel-binding attribute repeats, in base64, the same gs2 header that Start sent,
  // followed by the combined nonce.
  const std::string withoutProof = "c=" + Base64("n,,") + ",r=" + nonce;
  // Both signatures are HMACs over this text: the three messages in the order they were exchanged,
  // joined by commas.
  const std::string authMessage = FClientFirstBare + "," + aServerData + "," + withoutProof;
  // SaltedPassword is PBKDF2 of the password. ClientKey and ServerKey are HMACs of it with fixed
  // labels. StoredKey is the hash of ClientKey, and each signature is an HMAC of AuthMessage. The
  // && chain stops at the first primitive that does not return 1.
  const bool done =
      FCrypto.Pbkdf2(FDigest, FPassword.data(), FPassword.size(), U(salt), salt.size(), iterations, out(salted),
                     size) == 1 &&
      hmac(salted, "Client Key", clientKey) && FCrypto.Digest(FDigest, U(clientKey), size, out(storedKey)) == 1 &&
      hmac(storedKey, authMessage, clientSignature) && hmac(salted, "Server Key", serverKey) &&
      hmac(serverKey, authMessage, serverSignature);
  if (!done) return "OpenSSL failed to compute the SCRAM proof";
  // Kept as base64 so that Finish can compare it directly with the text of the v= attribute.
  FServerSignature = Base64(serverSignature);
  // The proof is ClientKey XOR ClientSignature. The broker recovers ClientKey with its own
  // signature and checks its hash against StoredKey.
  aReply = withoutProof + ",p=" + Base64(Xor(clientKey, clientSignature));
  FStage = stFinalSent;
  return {};
}

std::string TScramAuthentication::Finish(const std::string &aServerData) {
  // Any call to Finish ends the exchange, whatever its outcome.
  const TStage stage = std::exchange(FStage, stDone);
  if (stage != stFinalSent) return "the broker accepted before the SCRAM exchange was complete";
  const auto attrs = Attributes(aServerData);
  if (attrs.front().first == 'e') return "the broker's SCRAM error: " + attrs.front().second;
  if (attrs.front().first != 'v') return "the broker's final SCRAM message carries no server signature (v=)";
  if (attrs.front().second != FServerSignature)
    return "the broker's SCRAM server signature does not verify: it does not know the password";
  return {};
}

std::string TScramAuthentication::Refusal(const std::string &aServerData) const {
  const auto attrs = Attributes(aServerData);
  return attrs.front().first == 'e' ? "SCRAM error: " + attrs.front().second : std::string();
}

bool ScramMethodKnown(const std::string &aName) { return aName == "SCRAM-SHA-256" || aName == "SCRAM-SHA-1"; }

std::unique_ptr<TAuthenticationMethod> NewScramAuthentication(const std::string &aName, const std::string &aUsername,
                                                              const std::string &aPassword) {
  if (aName == "SCRAM-SHA-256") return std::make_unique<TScramAuthentication>(vdSha256, aUsername, aPassword);
  if (aName == "SCRAM-SHA-1") return std::make_unique<TScramAuthentication>(vdSha1, aUsername, aPassword);
  return nullptr;
}
