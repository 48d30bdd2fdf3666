#include "orvex/link/base_client.h"

#include "orvex/link/tcp_client.h"

namespace orvex::link {

// The stream client is the one specialisation; instantiating it here keeps
// every member compiled (and checked) once.
template class baseClient<TcpClient>;

}  // namespace orvex::link
