// The cases, one file per section of gauge(7), as the page lays its rules out: each file
// adds the server cases and the client cases of its section's rules.
#pragma once

#include "probe/client_session.h"
#include "probe/server_steps.h"

// Message types: what each type is, and what answers it.
void message_types_server_cases(ServerCases& add);
void message_types_client_cases(ClientCases& add);
// Worked encodings: the bytes a command sends.
void worked_encodings_client_cases(ClientCases& add);
// Capacities: payloads longer than a receiver keeps, and shorter than their layout.
void capacities_server_cases(ServerCases& add);
void capacities_client_cases(ClientCases& add);
// TCP CARRIAGE: the stream, its order, gauged-watch's subscriptions, one or many at once.
void tcp_carriage_server_cases(ServerCases& add);
void tcp_carriage_client_cases(ClientCases& add);
// UDP CARRIAGE: a message as two datagrams, and the whole-datagram rule.
void udp_carriage_server_cases(ServerCases& add);
void udp_carriage_client_cases(ClientCases& add);
// Subscriber table: gauged-dgram's slots and its schedule.
void subscriber_table_server_cases(ServerCases& add);
// METRICS: the catalogue's names, values and the generator's order.
void metrics_server_cases(ServerCases& add);
// CONSOLE CLIENTS: the commands, the screen and scripts.
void console_clients_client_cases(ClientCases& add);
