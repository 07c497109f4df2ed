// The batteries: every section's cases for one kind of server or client, in the order of
// gauge(7). A case that does not apply to the kind stays in, reported with its reason.
#include "probe/cases/cases.h"

std::vector<Case> server_cases(const std::string& kind, const sockaddr_in& target)
{
    std::vector<Case> cases;
    ServerCases add{cases, Server{target, kind == "dgram", kind == "watch", kind != "single"}};
    message_types_server_cases(add);
    capacities_server_cases(add);
    if (add.s.dgram) {
        udp_carriage_server_cases(add);
        subscriber_table_server_cases(add);
    } else {
        tcp_carriage_server_cases(add);
    }
    metrics_server_cases(add);
    return cases;
}

std::vector<Case> client_cases(const std::string& kind, const std::vector<std::string>& command)
{
    std::vector<Case> cases;
    ClientCases add{cases, Kind{kind, kind == "dgram", kind != "basic", kind == "stream" || kind == "dgram", kind == "basic"},
                    command};
    message_types_client_cases(add);
    worked_encodings_client_cases(add);
    capacities_client_cases(add);
    tcp_carriage_client_cases(add);
    udp_carriage_client_cases(add);
    console_clients_client_cases(add);
    return cases;
}
