// credential-tool: one operation of the Secret Service credential store in a process of its own,
// for the tests (never installed).
//
//   credential-tool set SERVICE ACCOUNT    stores stdin's bytes
//   credential-tool get SERVICE ACCOUNT    prints "secret HEX", or "none"
//   credential-tool delete SERVICE ACCOUNT prints "deleted", or "none"
//
// A failure prints "error MESSAGE" and ends with status 1.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/encoding.h"
#include "platform/secret_service_credential_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: credential-tool set|get|delete SERVICE ACCOUNT\n";
    return 2;
  }
  const std::string op = argv[1];
  platform::SecretServiceCredentialStore store;
  auto fail = [](const platform::CredentialError& e) {
    std::cout << (e.kind == platform::CredentialError::Kind::NoEntry ? "none"
                                                                     : "error " + e.message)
              << "\n";
    return e.kind == platform::CredentialError::Kind::NoEntry ? 0 : 1;
  };
  auto entry = store.open(argv[2], argv[3]);
  if (!entry) return fail(entry.error());
  if (op == "set") {
    std::string secret(std::istreambuf_iterator<char>(std::cin), {});
    if (auto set = (*entry)->set(base::as_bytes(secret)); !set) return fail(set.error());
    std::cout << "stored\n";
  } else if (op == "get") {
    auto secret = (*entry)->read();
    if (!secret) return fail(secret.error());
    std::cout << "secret " << base::hex_encode(*secret) << "\n";
  } else if (op == "delete") {
    if (auto removed = (*entry)->remove(); !removed) return fail(removed.error());
    std::cout << "deleted\n";
  } else {
    std::cerr << "unknown operation " << op << "\n";
    return 2;
  }
  return 0;
}
