#pragma once
// A method of MQTT 5 enhanced authentication, seen from the client: the data
// of each step it sends, and its judgement of each the broker sends. The
// exchange around it (CONNECT, AUTH, CONNACK) is EnhancedAuthentication's.

#include <string>

class TAuthenticationMethod {
public:
  virtual ~TAuthenticationMethod() = default;
  // The Authentication Method property's value ("SCRAM-SHA-256").
  virtual std::string Name() const = 0;
  // Starts a new exchange (a connection, or a re-authentication) and gives
  // the data that opens it.
  virtual std::string Start() = 0;
  // The broker's data in an AUTH "Continue authentication": empty when it is
  // acceptable, with the answer in aReply; otherwise why not.
  virtual std::string Answer(const std::string &aServerData, std::string &aReply) = 0;
  // The broker's data with its Success (CONNACK or AUTH): empty when it proves
  // the broker, otherwise why not.
  virtual std::string Finish(const std::string &aServerData) = 0;
  // What the broker's data says of a refusal, for the log ("" when nothing).
  virtual std::string Refusal(const std::string &aServerData) const = 0;
};
