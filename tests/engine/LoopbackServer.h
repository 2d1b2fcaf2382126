// A TCP server on 127.0.0.1 for tests of blocking network reads and writes.
#pragma once

#include "Platform/Threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Accepts one client, sends it AData, and then keeps the connection open without sending or
// reading anything more, until the server is destroyed.
class TLoopbackServer {
public:
  explicit TLoopbackServer(std::string AData = std::string()) : FData(std::move(AData)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    ::listen(FListen, 1);
    FThread = std::thread([this] {
      const int client = ::accept(FListen, nullptr, nullptr);
      if (client < 0)
        return;
      size_t sent = 0;
      while (sent < FData.size()) {
        const ssize_t n = ::send(client, FData.data() + sent, FData.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        sent += static_cast<size_t>(n);
      }
      FDone.WaitFor();
      ::close(client);
    });
  }
  ~TLoopbackServer() {
    FDone.SetEvent();
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    FThread.join();
  }
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(FPort); }

private:
  std::string FData;
  int FListen = -1;
  int FPort = 0;
  TEvent FDone{true, false};
  std::thread FThread;
};
