// The packaged configuration templates, embedded in every program. The text
// between the delimiters is plain YAML, edited like any configuration file;
// docs/configuration.md describes the keys.

#include <string_view>

namespace morv::detail {

// A const object at namespace scope has internal linkage by default in C++, so the definition
// below would be private to this source file. Declaring it extern first gives the name external
// linkage, and the definition keeps it. Without this line, another source file that declares the
// same name would fail to link. The type here and in the definition must stay the same.
extern const std::string_view kInitialConfigYaml;

const std::string_view kInitialConfigYaml = R"yaml(# The configuration of one root, created by `morv init`. Services read their
# own section; keys at the top level are shared. Paths are relative to the
# root; "CHALLENGE" stands for the selected network's name.

# The smallest plot size that plots create accepts without --override-k.
min_mainnet_k_size: 32
selected_network: mainnet
self_hostname: localhost
daemon_port: 55400
daemon_max_message_size: 50000000
inbound_rate_limit_percent: 100
outbound_rate_limit_percent: 30
ping_interval: 120

network_overrides:
  config:
    mainnet:
      address_prefix: zunt
      default_full_node_port: 8444
    testnet0:
      address_prefix: tzunt
      default_full_node_port: 58444
    testnet10:
      address_prefix: tzunt
      default_full_node_port: 58444
  constants:
    mainnet: {}
    testnet0: {}
    testnet10: {}
logging:
  log_filename: log/debug.log
  log_level: WARNING
  log_maxbytesrotation: 52428800
  log_maxfilesrotation: 7
  log_stdout: false
  log_syslog: false
  log_syslog_host: localhost
  log_syslog_port: 514
  log_use_gzip: false

beta:
  enabled: false
  path: null
  metrics_log_interval: 5

private_ssl_ca:
  crt: config/ssl/ca/private_ca.crt
  key: config/ssl/ca/private_ca.key

morv_ssl_ca:
  crt: config/ssl/ca/morv_ca.crt
  key: config/ssl/ca/morv_ca.key

daemon_ssl:
  private_crt: config/ssl/daemon/private_daemon.crt
  private_key: config/ssl/daemon/private_daemon.key

full_node:
  ssl:
    private_crt: config/ssl/full_node/private_full_node.crt
    private_key: config/ssl/full_node/private_full_node.key
    public_crt: config/ssl/full_node/public_full_node.crt
    public_key: config/ssl/full_node/public_full_node.key
  port: 8444
  rpc_port: 8555
  start_rpc_server: true
  enable_upnp: true
  database_path: db/blockchain_v2_CHALLENGE.sqlite
  peers_file_path: db/peers.dat
  simulator_database_path: sim_db/simulator_blockchain_v2_CHALLENGE.sqlite
  simulator_peers_file_path: sim_db/peers_simulator.dat
  db_sync: auto
  db_readers: 4
  log_sqlite_cmds: false
  reserved_cores: 0
  single_threaded: false
  enable_profiler: false
  enable_memory_profiler: false
  send_uncompact_interval: 0
  target_uncompact_proofs: 100
  sanitize_weight_proof_only: false
  weight_proof_timeout: 360
  short_sync_blocks_behind_threshold: 20
  sync_blocks_behind_threshold: 300
  target_peer_count: 80
  target_outbound_peer_count: 8
  peer_connect_interval: 30
  peer_connect_timeout: 30
  use_morv_loop_policy: true
  ip_echo_services:
    - https://ip.morv.net/
    - https://api.ipify.org/
  max_inbound_wallet: 20
  max_inbound_farmer: 10
  max_inbound_timelord: 5
  recent_peer_threshold: 6000
  introducer_peer:
    host: introducer.morv.net
    port: 8444
  farmer_peer:
    host: localhost
    port: 8447
  timelord_peer:
    host: localhost
    port: 8446
  wallet_peer:
    host: localhost
    port: 8449
  dns_servers:
    - dns-introducer.morv.net
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

wallet:
  ssl:
    private_crt: config/ssl/wallet/private_wallet.crt
    private_key: config/ssl/wallet/private_wallet.key
    public_crt: config/ssl/wallet/public_wallet.crt
    public_key: config/ssl/wallet/public_wallet.key
  port: 8449
  rpc_port: 9256
  start_rpc_server: true
  enable_upnp: false
  database_path: wallet/db/blockchain_wallet_v2_CHALLENGE_KEY.sqlite
  wallet_peers_file_path: wallet/db/wallet_peers.dat
  testing: false
  enable_profiler: false
  enable_memory_profiler: false
  initial_num_public_keys: 425
  reuse_public_key_for_change: {}
  tx_resend_timeout_secs: 1800
  auto_claim:
    enabled: false
    tx_fee: 0
    min_amount: 0
    batch_size: 50
  trusted_peers: {}
  connect_to_unknown_peers: true
  target_peer_count: 3
  peer_connect_interval: 60
  recent_peer_threshold: 6000
  full_node_peer:
    host: localhost
    port: 8444
  introducer_peer:
    host: introducer.morv.net
    port: 8444
  dns_servers:
    - dns-introducer.morv.net
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

farmer:
  ssl:
    private_crt: config/ssl/farmer/private_farmer.crt
    private_key: config/ssl/farmer/private_farmer.key
    public_crt: config/ssl/farmer/public_farmer.crt
    public_key: config/ssl/farmer/public_farmer.key
  port: 8447
  rpc_port: 8559
  start_rpc_server: true
  enable_upnp: false
  pool_share_threshold: 1000
  pool_public_keys: []
  zunt_target_address: null
  full_node_peer:
    host: localhost
    port: 8444
  harvester_peer:
    host: localhost
    port: 8448
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

pool:
  zunt_target_address: null
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

harvester:
  ssl:
    private_crt: config/ssl/harvester/private_harvester.crt
    private_key: config/ssl/harvester/private_harvester.key
  port: 8448
  rpc_port: 8560
  start_rpc_server: true
  num_threads: 30
  parallel_read: true
  parallel_decompressers_count: 5
  decompresser_thread_count: 0
  disable_cpu_affinity: false
  max_compression_level_allowed: 7
  use_gpu_harvesting: false
  gpu_index: 0
  enforce_gpu_index: false
  plot_directories: []
  recursive_plot_scan: false
  plots_refresh_parameter:
    interval_seconds: 120
    retry_invalid_seconds: 1200
    batch_size: 300
    batch_sleep_milliseconds: 1
  farmer_peer:
    host: localhost
    port: 8447
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

timelord:
  ssl:
    private_crt: config/ssl/timelord/private_timelord.crt
    private_key: config/ssl/timelord/private_timelord.key
    public_crt: config/ssl/timelord/public_timelord.crt
    public_key: config/ssl/timelord/public_timelord.key
  port: 8446
  rpc_port: 8557
  start_rpc_server: true
  fast_algorithm: false
  bluebox_mode: false
  sanitizer_mode: false
  max_connection_time: 60
  vdf_clients:
    ip:
      - localhost
      - localhost
      - 127.0.0.1
    ips_estimate:
      - 150000
  vdf_server:
    host: localhost
    port: 8000
  full_node_peer:
    host: localhost
    port: 8444
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

vdf_launcher:
  host: localhost
  port: 8000
  process_count: 3
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

introducer:
  ssl:
    public_crt: config/ssl/introducer/public_introducer.crt
    public_key: config/ssl/introducer/public_introducer.key
  host: localhost
  port: 8445
  max_peers_to_send: 20
  recent_peer_threshold: 6000
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

seeder:
  port: 8444
  other_peers_port: 8444
  dns_host: "::"
  dns_port: 53
  dns_rate_limit: 20
  allow_private_peers: false
  start_rpc_server: true
  rpc_port: 8561
  crawler_db_path: crawler.db
  minimum_height: 240000
  minimum_version_count: 100
  peer_connect_timeout: 2
  prefer_ipv6: false
  domain_name: seeder.example.com.
  nameserver: example.com.
  ttl: 300
  soa:
    rname: hostmaster.example.com
    serial_number: 1619105223
    refresh: 10800
    retry: 10800
    expire: 604800
    minimum: 1800
  bootstrap_peers:
    - node.morv.net
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

data_layer:
  ssl:
    private_crt: config/ssl/data_layer/private_data_layer.crt
    private_key: config/ssl/data_layer/private_data_layer.key
    public_crt: config/ssl/data_layer/public_data_layer.crt
    public_key: config/ssl/data_layer/public_data_layer.key
  port: 8563
  rpc_port: 8562
  start_rpc_server: true
  database_path: data_layer/db/data_layer_CHALLENGE.sqlite
  server_files_location: data_layer/db/server_files_location_CHALLENGE
  host_ip: 0.0.0.0
  host_port: 8575
  manage_data_interval: 60
  client_timeout: 15
  # Mirrors read from the chain are skipped when their address is not
  # globally reachable (loopback, private networks), unless this is true.
  allow_private_mirrors: false
  fee: 0
  rpc_server_max_request_body_size: 26214400
  uploaders: []
  downloaders: []
  wallet_peer:
    host: localhost
    port: 9256
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

ui:
  port: 8222
  rpc_port: 8555
  daemon_host: localhost
  daemon_port: 55400
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet

simulator:
  key_fingerprint: null
  farming_address: null
  plot_directory: simulator/plots
  auto_farm: true
  use_current_time: true
  logging:
    log_filename: log/debug.log
    log_level: WARNING
    log_maxbytesrotation: 52428800
    log_maxfilesrotation: 7
    log_stdout: false
    log_syslog: false
    log_syslog_host: localhost
    log_syslog_port: 514
    log_use_gzip: false
  network_overrides:
    config:
      mainnet:
        address_prefix: zunt
        default_full_node_port: 8444
      testnet0:
        address_prefix: tzunt
        default_full_node_port: 58444
      testnet10:
        address_prefix: tzunt
        default_full_node_port: 58444
    constants:
      mainnet: {}
      testnet0: {}
      testnet10: {}
  selected_network: mainnet
)yaml";

}  // namespace morv::detail
