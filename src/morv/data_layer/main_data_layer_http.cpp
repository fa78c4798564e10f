// svc_data_layer_http: the data layer's HTTP file server (data_layer_server.hpp).
// Serves until interrupted or asked to terminate, then ends with status 0; a
// port it cannot listen on ends it with status 1 and the reason.

#include "morv/data_layer/data_layer_server.hpp"
#include "morv/util/signals.hpp"

int main(int argc, char** argv) {
  morv::ignore_sigpipe();
  return morv::data_layer::run_data_layer_http(argc, argv);
}
