#pragma once
// Login data for servers. Passwords live only in the platform's credential
// store, never in Tavrin's own files.

#include <string>

namespace tavrin {

// The user name and password a transport logs in with; the user name that
// counts is the stored one, not the profile's.
struct Credential {
  std::string username;
  std::string password;
};

}  // namespace tavrin
