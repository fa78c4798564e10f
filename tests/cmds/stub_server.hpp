#pragma once
// An RPC server for a route table of the test's choice, on the block tools'
// certificates, listening on a free loopback port: a service's RPC side
// where the test runs the service without one.

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "morv/rpc/rpc_server.hpp"
#include "morv/rpc/rpc_tls.hpp"
#include "morv/simulator/block_tools.hpp"
#include "support/run_task.hpp"

namespace morv::cmds::testing {

struct StubServer {
  StubServer(boost::asio::io_context& io, simulator::BlockTools& bt, std::shared_ptr<rpc::RpcApi> api)
      : server(io.get_executor(), std::move(api), nullptr, [] {}, rpc::rpc_tls_files(bt.root_path(), bt.config())),
        io(io) {
    server.start("127.0.0.1", 0);
  }
  ~StubServer() {
    server.close();
    morv::testing::run_task(io, server.await_closed());
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;
  std::string port() const { return std::to_string(server.listen_port()); }
  rpc::RpcServer server;
  boost::asio::io_context& io;
};

}  // namespace morv::cmds::testing
