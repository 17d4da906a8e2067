#pragma once
// SCRAM (RFC 5802) as an MQTT 5 authentication method: SCRAM-SHA-1 and
// SCRAM-SHA-256 (RFC 7677), without channel binding. The client proves it
// knows the password without sending it, and the broker proves it knows it
// too: its server signature must verify before the client counts as connected.
// The primitives come from OpenSSL through the TLS engine module.
//
// The password is used as the UTF-8 bytes given (no SASLprep): the same for
// every password of printable ASCII.

#include <memory>
#include <string>

#include "AuthenticationMethod.h"
#include "CryptoFunctions.h"

class TScramAuthentication final : public TAuthenticationMethod {
public:
  // A broker asking for more iterations than this is refused: each costs the
  // client's event loop a few hashes, and a hostile broker could otherwise
  // stall it for minutes. Brokers commonly ask 4,096 to 15,000; a million
  // takes well under a second.
  static constexpr unsigned MaxIterations = 1000000;

  // Throws ECryptoUnavailable when OpenSSL cannot be loaded.
  TScramAuthentication(TVyrDigest aDigest, std::string aUsername, std::string aPassword);

  std::string Name() const override;
  std::string Start() override;
  std::string Answer(const std::string &aServerData, std::string &aReply) override;
  std::string Finish(const std::string &aServerData) override;
  std::string Refusal(const std::string &aServerData) const override;

  // For tests: every exchange from now on uses this client nonce instead of
  // a random one, so that published test vectors come out exactly.
  void FixNonce(std::string aNonce) { FFixedNonce = std::move(aNonce); }

private:
  enum TStage { stIdle, stFirstSent, stFinalSent, stDone };
  std::string Random();

  const TVyrCryptoFunctions &FCrypto;
  const TVyrDigest FDigest;
  const std::string FUsername, FPassword;
  std::string FFixedNonce;
  TStage FStage = stIdle;
  std::string FNonce;           // ours
  std::string FClientFirstBare; // n=...,r=...
  std::string FServerSignature; // expected in the server's final message
};

// The SCRAM methods by name ("SCRAM-SHA-256", "SCRAM-SHA-1"); nullptr for
// any other name. Throws ECryptoUnavailable when OpenSSL cannot be loaded.
std::unique_ptr<TAuthenticationMethod> NewScramAuthentication(const std::string &aName, const std::string &aUsername,
                                                              const std::string &aPassword);
// Whether NewScramAuthentication knows the name (nothing is loaded to tell).
bool ScramMethodKnown(const std::string &aName);
