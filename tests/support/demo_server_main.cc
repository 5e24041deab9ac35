// A throwaway FTPS server (explicit TLS) for `make demo`: a ProFTPD on
// 127.0.0.1 with a test CA and a test user, optionally seeded with the files
// of a folder. Prints its connection data as shell assignments on standard
// output and runs until its standard input closes.
//   tavrin_demo_server [SEED_FOLDER]

#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "support/proftpd_server.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace tavrin::test;
  try {
    ProftpdOptions options;
    options.tls = ProftpdOptions::Tls::explicit_tls;
    ProftpdServer server(options);
    if (argc > 1) {
      const fs::path seed = argv[1];
      for (const auto& entry : fs::recursive_directory_iterator(seed)) {
        if (entry.is_regular_file()) {
          server.put_file(fs::relative(entry.path(), seed).generic_string(),
                          read_text(entry.path()));
        }
      }
    }
    std::cout << "DEMO_PORT=" << server.port() << "\n"
              << "DEMO_USER=" << server.user() << "\n"
              << "DEMO_PASSWORD=" << server.password() << "\n"
              << "DEMO_ROOT=" << server.root().string() << "\n"
              << "DEMO_CA=" << TestPki::instance().ca_cert.string() << "\n"
              << "DEMO_READY=1" << std::endl;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "demo server: " << e.what() << "\n";
    return 1;
  }
}
