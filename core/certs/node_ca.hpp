#pragma once
// The certificate and server name the program was built with (CMake's TOVAN_NODE_CA_FILE and
// TOVAN_NODE_SERVER_NAME); defined by the one tovan_node_ca object library the program links.
#include <string_view>

namespace tovan::certs {

std::string_view EmbeddedNodeCertificate();  // one PEM block
std::string_view FixedServerName();

}  // namespace tovan::certs
