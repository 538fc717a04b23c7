#pragma once

// A stand-in for the order relay: a TLS WebSocket server on 127.0.0.1 (a
// free port) running on a thread of its own, so a test's event-loop thread
// stays free for the dialog. It records what every client sends and, on a
// test's word, pushes messages, closes or drops a client, stops and starts
// again on the same port, or freezes as a relay process stopped with
// SIGSTOP would: connections stay open at the TCP level, nothing answers.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_ca.hpp"

namespace tallyslip::testing {

class TestRelay {
public:
    struct ClientRecord {
        std::vector<std::string> received;  // text messages, in order
        bool ended = false;                 // the connection has ended
        // The client's closing handshake, when it sent one.
        std::optional<int> close_code;
        std::optional<std::string> close_reason;
        std::chrono::steady_clock::time_point connected_at{};
        std::optional<std::chrono::steady_clock::time_point> first_received_at;
        std::optional<std::chrono::steady_clock::time_point> ended_at;
    };

    // `greeting`: messages pushed to every client the moment its connection
    // opens, before anything it sends can have been read.
    explicit TestRelay(const IssuedCert& identity, std::vector<std::string> greeting = {});
    ~TestRelay();
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    int port() const;
    // wss://127.0.0.1:<port><path>
    std::string url(const std::string& path = "/relay") const;

    // Clients whose WebSocket handshake has completed, in order; and
    // failed TLS handshakes seen by the server.
    int client_count() const;
    // Clients whose connection has not ended, as the relay sees it.
    int open_connections() const;
    int handshake_failures() const;
    ClientRecord client(int index) const;

    // Pushes `messages` to a client back to back, as fast as the socket
    // takes them.
    void send(int index, const std::vector<std::string>& messages);
    // A relay too busy to read that still sends: reads nothing (so answers
    // no ping) for `before`, pushes `messages` to a client, then reads
    // nothing for `after`.
    void send_between_stalls(int index, const std::vector<std::string>& messages, std::chrono::milliseconds before,
                             std::chrono::milliseconds after);
    // Closing handshake with `code` and `reason`.
    void close(int index, int code, const std::string& reason);
    // Drops the TCP connection without a closing handshake, once what was
    // pushed before has been handed to the network.
    void drop(int index);

    // A restart in two halves: stop drops every client and stops listening
    // (connections are then refused); listen_again listens on the same port.
    void stop();
    void listen_again();

    // Stops the relay's thread until thaw(): no TLS or WebSocket handshake,
    // no pong, no message in or out, while the kernel keeps the
    // connections open and accepts new ones. Only the record accessors and
    // thaw() may be called meanwhile.
    void freeze();
    void thaw();

private:
    class Server;
    std::unique_ptr<Server> server_;
};

}  // namespace tallyslip::testing
