// The HTTPS listener with clients that leave while an answer is on its way: a TLS library's
// writes cannot be told not to raise SIGPIPE, so without the listener's own protection this
// test process dies. The client is Python's ssl module, run as a child.
#include "sandbox/listener.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "testing/temp_dir.h"

namespace kestal::sandbox {
namespace {

// argv: port. Abandons a hundred downloads of /big after their first kilobyte, half with a reset,
// then prints the whole answer to a plain GET /small.
constexpr const char* kClient = R"(import socket, ssl, struct, sys
port = int(sys.argv[1])
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
def connect():
    return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
for i in range(100):
    s = connect()
    s.sendall(b"GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.recv(1024)
    if i % 2:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
s = connect()
s.sendall(b"GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
answer = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
sys.stdout.write(answer.decode("utf-8", "replace"))
)";

TEST(Listener, HttpsClientsThatHangUpMidBodyEndOnlyTheirConnection) {
  kestal::testing::TempDir dir;
  auto pem = MakeSelfSignedCert();
  ASSERT_TRUE(pem) << pem.error().what();
  const TlsFiles tls{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
  std::ofstream(tls.cert_file) << pem->cert;
  std::ofstream(tls.key_file) << pem->key;
  std::ofstream(dir.path() / "client.py") << kClient;

  Routes routes;
  routes.Add("GET", "/big", [](const Request&) {
    return Response::Bytes(std::string(8 << 20, 'x'), "application/octet-stream");
  });
  routes.Add("GET", "/small",
             [](const Request&) { return Response::Bytes("still here", "text/plain"); });
  Listener listener("site", routes, &tls);
  auto port = listener.Bind(0);
  ASSERT_TRUE(port) << port.error().what();
  listener.Start();

  const std::string command =
      "python3 " + (dir.path() / "client.py").string() + " " + std::to_string(*port);
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string answer;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, child)) > 0) {
    answer.append(buf, n);
  }
  EXPECT_EQ(::pclose(child), 0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nstill here")) << answer;
  listener.Stop();
}

}  // namespace
}  // namespace kestal::sandbox
