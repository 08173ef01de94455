#pragma once

#include <string>

namespace testsupport {

// OpenVPN 2.6's side of the management dialogue, as it sends it. An OpenVPN started with a
// management password sends its request (without a line end) first, and its greeting only
// after the right password.
const std::string kPasswordRequest = "ENTER PASSWORD:";
const std::string kPasswordCorrect = "SUCCESS: password is correct\r\n";
const std::string kGreeting =
    ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
const std::string kPrompt = ">PASSWORD:Need 'Auth' username/password\r\n";
const std::string kUserOk = "SUCCESS: 'Auth' username entered, but not yet verified\r\n";
const std::string kPasswordOk = "SUCCESS: 'Auth' password entered, but not yet verified\r\n";
const std::string kStateOnOk = "SUCCESS: real-time state notification set to ON\r\n";
const std::string kVerificationFailed = ">PASSWORD:Verification Failed: 'Auth'\r\n";
// The request of a configuration whose private key is encrypted.
const std::string kKeyPassphraseRequest = ">PASSWORD:Need 'Private Key' password\r\n";
// The request of a configuration with `static-challenge "Enter MFA code" 1`.
const std::string kChallengePrompt =
    ">PASSWORD:Need 'Auth' username/password SC:1,Enter MFA code\r\n";
const std::string kConnected = ">STATE:17,CONNECTED,SUCCESS,10.8.0.6,10.201.0.1,1194,,\r\n";
const std::string kBytecountReply = "SUCCESS: bytecount interval changed\r\n";

}  // namespace testsupport
