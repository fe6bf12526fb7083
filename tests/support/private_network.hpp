#pragma once
// End-to-end tests run their servers in a network of their own, so that a
// port held elsewhere on the machine (HTTPS is always 8443) cannot fail them.
namespace qv::testing {

// Moves this process into new user and network namespaces (no root needed)
// with the loopback interface up; every server it starts afterwards shares
// them, and so do its client sockets. Must run while the process has one
// thread. Answers false, changing nothing, where the kernel refuses; tests
// then wait for their ports as usual.
bool enterPrivateNetwork();

// Whether enterPrivateNetwork succeeded in this process.
bool inPrivateNetwork();

}  // namespace qv::testing
