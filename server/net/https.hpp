#pragma once
#include "task/error.hpp"

namespace qv {

// Makes sure data/https/cert.pem and data/https/key.pem (relative to the
// current directory) hold a usable pair for the HTTPS server. When cert.pem
// exists the pair is only loaded and checked; otherwise a self-signed ECDSA
// P-256 certificate for this machine is made and written, key first. Any
// failure is returned; the caller ends the start-up with it.
error prepareHTTPS();

}  // namespace qv
