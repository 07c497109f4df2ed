// Test harness: a private network per test process, real programs on pipes, and raw
// peers that speak frames and datagrams byte by byte. Every wait has a deadline. Each
// test file includes this one header; each job lives in a file of its own:
//   harness_network  the private network, skips, and the test processes' main
//   harness_wait     deadlines and waiting for a condition
//   harness_program  the programs a test starts, and the servers as test parameters
//   harness_peers    raw stream and datagram peers, scripted servers
//   harness_bytes    messages as bytes, and the values they carry
//   harness_proc     what /proc tells of processes
#pragma once

#include "tests/harness/harness_bytes.h"
#include "tests/harness/harness_network.h"
#include "tests/harness/harness_peers.h"
#include "tests/harness/harness_proc.h"
#include "tests/harness/harness_program.h"
#include "tests/harness/harness_wait.h"
