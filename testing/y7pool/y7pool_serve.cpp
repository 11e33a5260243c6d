// The scripted y7 pool as a program of its own, for runs of the real miner: it listens on 127.0.0.1
// (free port, self-signed certificate), sends each client one job whose share target every digest
// meets, and verifies every share it receives. Once listening it prints "ADDRESS host:port" and
// "PIN hex" (the certificate's SHA-256) on lines of their own; it serves until its standard input
// closes, then prints "SHARES received N accepted M" and ends with status 0.
#include <cstdio>
#include <exception>

#include "testing/y7pool/y7_pool.hpp"

int main() {
    try {
        vt::y7test::FakeY7Pool pool;
        pool.set_hello_jobs({vt::y7test::make_wire_job(1, vt::y7test::easy_target())});
        std::printf("ADDRESS %s\nPIN %s\n", pool.address().c_str(), pool.pin_hex().c_str());
        std::fflush(stdout);
        char buf[256];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        const vt::y7test::PoolLog log = pool.log();
        std::printf("SHARES received %zu accepted %zu\n", log.shares.size(), log.shares_meeting_target());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "y7pool_serve: %s\n", e.what());
        return 1;
    }
}
