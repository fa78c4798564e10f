// svc_data_layer_s3 as users meet it: the program started in a working
// directory of its own with a configuration file, against the loopback S3
// server, its routes called over HTTP.

#include <sys/stat.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "morv/async/child_process.hpp"
#include "morv/async/timeout.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/data_layer/s3/s3_client.hpp"
#include "morv/rpc/web_client.hpp"
#include "morv/util/json.hpp"
#include "s3_plugin_process.hpp"
#include "s3_test_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace morv::data_layer::s3 {
namespace {

using namespace std::chrono_literals;
using morv::testing::read_file;
using morv::testing::run_task;
using morv::testing::S3TestServer;

// The first bucket receives uploads and the second is where downloads come from, so a mix-up of
// the two directions shows in the wrong bucket.
constexpr const char* kUploads = "uploads";
constexpr const char* kMirror = "mirror";
constexpr const char* kInstance = "test";

// An id of 32 equal bytes, easy to tell apart in names and logs: store_id(1) reads "0101...01".
bytes32 store_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return bytes32(b);
}
const bytes32 kStore = store_id(1);       // uploads to kUploads, mirrored at s3://mirror
const bytes32 kUrlsOnly = store_id(2);    // download URLs only
const bytes32 kOtherStore = store_id(3);  // not configured

// The root hash is fixed, so a name differs only by store and generation, and the same arguments
// give the same name in the setup and in the check.
std::string full_name(const bytes32& id, int generation) {
  return get_full_tree_filename(id, store_id(0xaa), generation);
}
std::string delta_name(const bytes32& id, int generation) {
  return get_delta_filename(id, store_id(0xaa), generation);
}

// Indented to fit below an instance's key. The entries differ on purpose: the first id has a 0x
// prefix, quoted so that YAML keeps it as text, the second is plain and has no bucket, and the
// third cannot be read and must be skipped without harm to the others. The third test store is
// left out, so that tests can use it as unknown or add it.
std::string stores_yaml() {
  return "  stores:\n"
         "    - store_id: \"0x" + kStore.to_string() + "\"\n"
         "      upload_bucket: " + std::string(kUploads) + "\n"
         "      download_urls: [\"s3://" + std::string(kMirror) + "\", \"https://example.net/files\"]\n"
         "    - store_id: " + kUrlsOnly.to_string() + "\n"
         "      download_urls: [\"s3://" + std::string(kMirror) + "\"]\n"
         "    - store_id: not-hex\n"
         "      upload_bucket: ignored\n";
}

// Port 0 lets the system choose, so runs do not collide; the real port is read from the log. The
// stores text must end with a line break, because the second instance follows directly. That
// instance is there to show that edits leave it alone, and its key marks the place where one test
// inserts a further store.
std::string instance_yaml(const std::string& endpoint, const std::string& stores) {
  return std::string(kInstance) + ":\n"
         "  port: 0\n"
         "  log_level: DEBUG\n"
         "  server_files_location: files\n"
         "  endpoint_url: " + endpoint + "\n"
         "  aws_credentials:\n"
         "    region: us-east-1\n"
         "    access_key_id: " + morv::testing::kS3TestKey + "\n"
         "    secret_access_key: " + morv::testing::kS3TestKey + "\n" + stores +
         "other:\n"
         "  port: 1\n";
}

// The body is parsed only for status 200; for other statuses it is a default Json and says nothing
// about what was sent.
struct Answer {
  unsigned status;
  Json body;
};

// `host` as it stands in a URL ("[::1]" for an IPv6 address).
async::Task<Answer> send(std::string method, std::string host, std::uint16_t port, std::string route,
                         std::string body) {
  rpc::WebClientRequest r;
  r.method = std::move(method);
  r.url = "http://" + host + ":" + std::to_string(port) + route;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  const rpc::WebClientResponse response = co_await rpc::web_request(std::move(r));
  // An error answer need not be JSON, so parsing it could throw and hide the status the test is
  // after.
  Json parsed = response.status == 200 ? Json::parse(response.body) : Json();
  co_return Answer{response.status, std::move(parsed)};
}

// The plugin program in a fresh working directory, with the S3 server and a
// client of the same buckets to look into them.
class PluginRun {
 public:
  using MakeConfig = std::function<std::string(const std::string& endpoint)>;

  // The default configuration, or the one `make_config` gives for the S3
  // server's endpoint; without `with_server`, no S3 server runs.
  explicit PluginRun(MakeConfig make_config = {}, bool with_server = true) {
    // Both the server and the client that looks into its buckets depend on this flag. Without them
    // the bucket, put and get helpers must not be called, as they use the client unchecked.
    if (with_server) {
      server_.emplace(io_, std::vector<std::string>{kUploads, kMirror});
      client_.emplace(client_config(server_->url()), async::system_clock());
    }
    std::filesystem::create_directories(folder());
    // With no server the address merely fills the endpoint setting; the runs without one end
    // during start-up.
    const std::string endpoint = server_ ? server_->url() : "http://127.0.0.1:1";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is set and the program reads it. The mode is set explicitly so as not to depend on the
    // umask, and a later test checks that rewriting the file keeps it.
    std::ofstream(config_path()) << (make_config ? make_config(endpoint) : instance_yaml(endpoint, stores_yaml()));
    ::chmod(config_path().c_str(), 0640);
  }
  ~PluginRun() {
    // Concerns only a child of run_to_end that is still running, for instance because waiting for
    // it threw. It is killed and waited for here, while the io context and the working directory
    // still exist. The program begun by start() is stopped by its own object.
    if (child_ && !child_->exited()) {
      child_->kill();
      run_task(io_, wait_exit(child_));
    }
  }

  // Starts the program and waits for its start line; returns the port.
  std::uint16_t start() {
    // Returns once the start line is in the log and throws if the program ends or takes too long,
    // so tests can send requests right after this call.
    plugin_.emplace(io_, dir_.path(), kInstance);
    port_ = plugin_->port();
    return port_;
  }

  // Runs the program to its end; the exit code and its console output.
  std::pair<int, std::string> run_to_end(std::vector<std::string> argv) {
    async::SpawnOptions o;
    o.working_directory = dir_.path();
    o.output_file = dir_.path() / "console.txt";
    // Callers pass the arguments alone; an empty list runs the program without an instance name.
    argv.insert(argv.begin(), MORV_SVC_DATA_LAYER_S3);
    child_ = async::ChildProcess::spawn(io_.get_executor(), argv, o);
    // Waits for the exit before the console file is read, so the output is complete. Meant for
    // runs that end by themselves.
    const int code = run_task(io_, wait_exit(child_));
    return {code, read_file(dir_.path() / "console.txt")};
  }

  // The three forms build on each other: this one sends JSON by POST, the raw one lets a test send
  // text that is no JSON, and the last also leaves method and host open. They need start() first,
  // since the port is 0 until then.
  Answer call(const std::string& route, const Json& body) { return call_raw(route, body.dump()); }
  Answer call_raw(const std::string& route, const std::string& body) { return call_at("POST", "127.0.0.1", route, body); }
  Answer call_at(const std::string& method, const std::string& host, const std::string& route,
                 const std::string& body) {
    // A failed connection comes out of here as an exception; one test relies on that to show that
    // an address is not served.
    return run_task(io_, send(method, host, port_, route, body));
  }

  std::vector<std::string> bucket(const std::string& name) {
    return run_task(io_, list_keys(&*client_, name));
  }
  void put(const std::string& bucket, const std::string& key, const std::string& data) {
    // The scratch file lies beside the served folder and not in it, so it does not disturb the
    // tests that count the folder's entries.
    const auto path = dir_.path() / "put.tmp";
    std::ofstream(path, std::ios::binary) << data;
    run_task(io_, client_->put_object(bucket, key, path));
  }
  std::string get(const std::string& bucket, const std::string& key) {
    const auto path = dir_.path() / "get.tmp";
    // Reads the object through the test's own client and not through the plugin, so an upload is
    // confirmed independently of what the plugin replied.
    run_task(io_, client_->get_object(bucket, key, path));
    return read_file(path);
  }
  void write_file(const std::string& name, const std::string& data) {
    std::ofstream(folder() / name, std::ios::binary) << data;
  }

  // Needs start() first; returns the exit code of the program.
  int interrupt() { return plugin_->interrupt(); }

  std::filesystem::path folder() const { return dir_.path() / "files"; }
  std::filesystem::path config_path() const { return dir_.path() / "s3_plugin_config.yml"; }
  // Read anew on each call, so a test sees the lines written up to that moment.
  std::string log() const { return read_file(dir_.path() / "s3_plugin.log"); }

 private:
  static S3ClientConfig client_config(const std::string& url) {
    S3ClientConfig c;
    c.region = "us-east-1";
    c.credentials = S3TestServer::credentials();
    c.endpoint_url = url;
    return c;
  }
  // The client is borrowed and must outlive the task, which holds here because the callers run it
  // to its end.
  static async::Task<std::vector<std::string>> list_keys(S3Client* client, std::string bucket) {
    co_return co_await client->list_object_keys(bucket);
  }
  static async::Task<int> wait_exit(std::shared_ptr<async::ChildProcess> child) { co_return co_await child->wait(); }

  // Members are destroyed from the bottom up: the plugin is stopped first, then the client and the
  // server go, then the directory the program worked in, and last the io context that the others
  // use.
  boost::asio::io_context io_{1};
  morv::testing::TempDir dir_;
  std::optional<S3TestServer> server_;
  std::optional<S3Client> client_;
  std::shared_ptr<async::ChildProcess> child_;  // run_to_end's
  std::optional<morv::testing::S3PluginProcess> plugin_;
  std::uint16_t port_ = 0;
};

Json id_request(const bytes32& id) { return Json(JsonObject{{"store_id", id.to_string()}}); }

TEST(S3Plugin, StartUpErrors) {
  // Complete credentials, so that a case which adds them fails for the one key it leaves out and
  // for nothing else.
  const std::string creds =
      "  aws_credentials:\n    region: r\n    access_key_id: a\n    secret_access_key: s\n";
  struct Case {
    std::string name;
    std::string config;  // of instance "test"
    std::string message;
  };
  // Compared character for character, punctuation included. The name of the missing key follows in
  // single quotes.
  const std::string missing = "config file must have server_files_location, aws_credentials with region, "
                              "access_key_id. , and secret_access_key. Missing config key: ";
  // An instance that is absent and one that is present without content give different messages,
  // and a missing port has a message of its own. The cases after that leave out one key each, so
  // the key named at the end of the message is unambiguous.
  const Case cases[] = {
      {"no instance", "other:\n  port: 1\n", "Config for instance test not found."},
      {"empty instance", "test:\n", "Config for instance test is empty."},
      {"no port", "test:\n  server_files_location: f\n" + creds, "Missing port in config file."},
      {"no folder", "test:\n  port: 0\n" + creds, missing + "'server_files_location'"},
      {"no credentials", "test:\n  port: 0\n  server_files_location: f\n", missing + "'aws_credentials'"},
      {"no region",
       "test:\n  port: 0\n  server_files_location: f\n  aws_credentials:\n    access_key_id: a\n"
       "    secret_access_key: s\n",
       missing + "'region'"},
      {"no key id",
       "test:\n  port: 0\n  server_files_location: f\n  aws_credentials:\n    region: r\n    secret_access_key: s\n",
       missing + "'access_key_id'"},
      {"no secret",
       "test:\n  port: 0\n  server_files_location: f\n  aws_credentials:\n    region: r\n    access_key_id: a\n",
       missing + "'secret_access_key'"},
      {"bad endpoint", "test:\n  port: 0\n  server_files_location: f\n  endpoint_url: ftp://x\n" + creds,
       "endpoint_url must be an http or https URL: ftp://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The endpoint argument is ignored and no S3 server is started: these configurations have to
    // fail before one is needed.
    PluginRun run([&](const std::string&) { return c.config; }, false);
    const auto [code, output] = run.run_to_end({kInstance});
    EXPECT_EQ(code, 1);
    // The whole console output is compared, so a stack trace or an extra line would fail the case.
    EXPECT_EQ(output, c.message + "\n");
  }
  // Exit code 2 stands for a call without an instance name, as against 1 for a configuration that
  // cannot be used.
  PluginRun run({}, false);
  EXPECT_EQ(run.run_to_end({}).first, 2);
}

TEST(S3Plugin, AnswersInfoAndHealth) {
  PluginRun run;
  run.start();
  const Answer info = run.call("/plugin_info", Json(JsonObject{}));
  EXPECT_EQ(info.status, 200u);
  // Compares the text, so the order of the keys counts as well as their values.
  EXPECT_EQ(info.body.dump(), R"({"name":"Morv S3 Datalayer plugin","version":"0.1.0","instance":"test"})");
  EXPECT_EQ(run.call("/healthz", Json(JsonObject{})).body.dump(), R"({"success":true})");
  // The entry that cannot be read was skipped, saying so.
  EXPECT_NE(run.log().find("Ignoring invalid store id: not-hex: ValueError: "), std::string::npos);
  // Every line: time to the millisecond, logger, level, message.
  static const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} [a-z0-9_.]+ (DEBUG|INFO|WARNING|ERROR) .+)");
  // This is the line the start helper takes the port from, so a change to its wording would keep
  // every test here from starting.
  EXPECT_TRUE(std::regex_search(run.log(), std::regex(R"(\.\d{3} morv\.data_layer\.s3_plugin INFO Starting s3 plugin test on port \d+\n)")));
  std::istringstream lines(run.log());
  // The whole line has to match, and '.' does not match a line break. A message spread over two
  // lines would therefore fail on its second line, which has no time or level.
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(S3Plugin, HandleUploadAndDownload) {
  PluginRun run;
  run.start();
  struct Case {
    std::string name;
    std::string route;
    Json request;
    std::string reply;
  };
  const std::string mirror = std::string("s3://") + kMirror;
  // Being configured is not enough for an upload: the store also needs a bucket. For a download
  // the URL has to be listed for that very store and be an s3 one. The answer then returns the
  // store's complete list of URLs, including the https one that would be refused if asked for by
  // itself.
  const Case cases[] = {
      {"uploaded store", "/handle_upload", id_request(kStore), R"({"handle_upload":true,"bucket":"uploads"})"},
      {"store without bucket", "/handle_upload", id_request(kUrlsOnly), R"({"handle_upload":false})"},
      {"unknown store", "/handle_upload", id_request(kOtherStore), R"({"handle_upload":false})"},
      {"listed s3 url", "/handle_download", Json(JsonObject{{"store_id", kStore.to_string()}, {"url", mirror}}),
       R"({"handle_download":true,"urls":["s3://mirror","https://example.net/files"]})"},
      {"listed https url", "/handle_download",
       Json(JsonObject{{"store_id", kStore.to_string()}, {"url", "https://example.net/files"}}),
       R"({"handle_download":false})"},
      {"unlisted s3 url", "/handle_download",
       Json(JsonObject{{"store_id", kStore.to_string()}, {"url", "s3://elsewhere"}}), R"({"handle_download":false})"},
      {"other store's url", "/handle_download",
       Json(JsonObject{{"store_id", kOtherStore.to_string()}, {"url", mirror}}), R"({"handle_download":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = run.call(c.route, c.request);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.dump(), c.reply);
  }
  // A malformed store id is the server's failure.
  EXPECT_EQ(run.call("/handle_upload", Json(JsonObject{{"store_id", "xyz"}})).status, 500u);
  // "00" is proper hex but one byte long instead of 32, so the length is checked as well as the
  // digits.
  EXPECT_EQ(run.call("/handle_download", Json(JsonObject{{"store_id", "00"}, {"url", mirror}})).status, 500u);
}

TEST(S3Plugin, EditsOfTheFileReachTheNextHandleUpload) {
  PluginRun run;
  run.start();
  // Shows that the store is unknown at first, so the later answer can only come from the edit.
  EXPECT_EQ(run.call("/handle_upload", id_request(kOtherStore)).body.dump(), R"({"handle_upload":false})");
  std::string config = read_file(run.config_path());
  // A replacement of length 0 is an insertion. The stores list ends right before "other:", so the
  // new entry becomes its last one; its indentation has to match the entries above it.
  config.replace(config.find("other:"), 0,
                 "    - store_id: " + kOtherStore.to_string() + "\n      upload_bucket: late\n");
  std::ofstream(run.config_path()) << config;
  // The program was not restarted: the edited file is read for this request.
  EXPECT_EQ(run.call("/handle_upload", id_request(kOtherStore)).body.dump(),
            R"({"handle_upload":true,"bucket":"late"})");
}

TEST(S3Plugin, Upload) {
  PluginRun run;
  run.start();
  run.write_file(full_name(kStore, 1), "full one");
  run.write_file(delta_name(kStore, 1), "delta one");
  // The file does exist in the folder, so its refusal below comes from the store id in its name
  // and not from a missing file.
  run.write_file(delta_name(kOtherStore, 1), "someone else's");
  auto request = [](const std::string& full, const std::string& diff, const bytes32& id) {
    return Json(JsonObject{{"store_id", id.to_string()}, {"full_tree_filename", full}, {"diff_filename", diff}});
  };
  struct Case {
    std::string name;
    Json request;
  };
  // In the first two cases the full tree file is fine and only the delta name is wrong. The last
  // request is valid JSON, a string, but not an object.
  const Case refused[] = {
      {"another store's delta", request(full_name(kStore, 1), delta_name(kOtherStore, 1), kStore)},
      {"invalid name", request(full_name(kStore, 1), "../" + delta_name(kStore, 1), kStore)},
      {"store without bucket", request(full_name(kUrlsOnly, 1), delta_name(kUrlsOnly, 1), kUrlsOnly)},
      {"missing file", request(full_name(kStore, 2), delta_name(kStore, 2), kStore)},
      {"no json", Json("not an object")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer a = run.call("/upload", c.request);
    // A refusal is a normal answer with status 200; callers have to look at the flag, not at the
    // status.
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.dump(), R"({"uploaded":false})");
  }
  // Still empty, although some refused requests named a good full tree file. Both names are
  // therefore checked before the first upload begins.
  EXPECT_EQ(run.bucket(kUploads), std::vector<std::string>{});
  EXPECT_EQ(run.call("/upload", request(full_name(kStore, 1), delta_name(kStore, 1), kStore)).body.dump(),
            R"({"uploaded":true})");
  // The contents differ between the two files, so swapped uploads would be noticed.
  EXPECT_EQ(run.get(kUploads, full_name(kStore, 1)), "full one");
  EXPECT_EQ(run.get(kUploads, delta_name(kStore, 1)), "delta one");
  EXPECT_EQ(run.bucket(kUploads).size(), 2u);
  // The reason for a refusal goes to the log; the reply carries just the flag.
  EXPECT_NE(run.log().find("failed handling request"), std::string::npos);
}

TEST(S3Plugin, UploadFailureOfTheServerIsLogged) {
  // The bucket of the store does not exist on the server.
  PluginRun run([](const std::string& endpoint) {
    std::string text = instance_yaml(endpoint, stores_yaml());
    // 22 is the length of "upload_bucket: uploads", so exactly that text is replaced and the line
    // break after it stays.
    return text.replace(text.find("upload_bucket: uploads"), 22, "upload_bucket: nobucket");
  });
  run.start();
  // Both files exist and their names are valid, which leaves the missing bucket as the cause of
  // the failure.
  run.write_file(full_name(kStore, 1), "f");
  run.write_file(delta_name(kStore, 1), "d");
  const Answer a = run.call("/upload", Json(JsonObject{{"store_id", kStore.to_string()},
                                                       {"full_tree_filename", full_name(kStore, 1)},
                                                       {"diff_filename", delta_name(kStore, 1)}}));
  EXPECT_EQ(a.body.dump(), R"({"uploaded":false})");
  // The log names the error type and the server's code, while the caller learns only that the
  // upload did not happen.
  EXPECT_NE(run.log().find("failed uploading file to aws S3Error: NoSuchBucket"), std::string::npos);
}

TEST(S3Plugin, Download) {
  PluginRun run;
  run.start();
  const std::string name = delta_name(kStore, 3);
  // Stored before the refused cases run: those that ask for this name with a wrong URL fail
  // because of the URL, not because the object is missing.
  run.put(kMirror, name, "the delta file");
  const std::string mirror = std::string("s3://") + kMirror;
  auto request = [](const std::string& url, const std::string& filename) {
    // The request has no store id, so the store has to be taken from the file name. The client
    // folder is sent but not followed: the file lands in the configured folder.
    return Json(JsonObject{{"url", url}, {"client_folder", "/ignored"}, {"filename", filename}});
  };
  struct Case {
    std::string name;
    Json request;
  };
  // The https URL is listed for this store and is refused all the same, since it is not an s3 one.
  // Generation 4 passes the checks on name and URL but was never put into the bucket.
  const Case refused[] = {
      {"unlisted url", request("s3://elsewhere", name)},
      {"https url", request("https://example.net/files", name)},
      {"invalid name", request(mirror, "../" + name)},
      {"unknown store", request(mirror, delta_name(kOtherStore, 3))},
      {"missing object", request(mirror, delta_name(kStore, 4))},
      {"no json", Json(JsonArray{})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.call("/download", c.request).body.dump(), R"({"downloaded":false})");
  }
  // Counts the directory's entries. Zero means that the failed downloads, the one of the missing
  // object included, left no partial file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.folder()), {}), 0);
  EXPECT_EQ(run.call("/download", request(mirror, name)).body.dump(), R"({"downloaded":true})");
  EXPECT_EQ(read_file(run.folder() / name), "the delta file");
  // A store with download URLs only downloads too; nothing but the two files
  // is left in the folder.
  run.put(kMirror, full_name(kUrlsOnly, 1), "urls only");
  EXPECT_EQ(run.call("/download", request(mirror, full_name(kUrlsOnly, 1))).body.dump(), R"({"downloaded":true})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run.folder()), {}), 2);
  EXPECT_NE(run.log().find("downloading s3://mirror to " + (run.folder() / name).string() + "..."),
            std::string::npos);
}

TEST(S3Plugin, AddMissingFilesUploadsOnlyNewValidFiles) {
  PluginRun run;
  run.start();
  const std::string present = full_name(kStore, 1);
  const std::string fresh = delta_name(kStore, 2);
  const std::string foreign = delta_name(kOtherStore, 2);
  const std::string absent = full_name(kStore, 9);
  // The bucket and the folder hold different contents under the same name, so the check further
  // down can tell whether the object was overwritten.
  run.put(kUploads, present, "already there");
  run.write_file(present, "local copy");
  run.write_file(fresh, "new");
  run.write_file(foreign, "foreign");
  // One list mixes the possible outcomes. The good new file stands between bad names, so a bad
  // entry must not end the work on those after it.
  const Json files(JsonArray{present, "not-a-tree-file.dat", fresh, foreign, absent});
  const Answer a = run.call("/add_missing_files",
                            Json(JsonObject{{"store_id", kStore.to_string()}, {"files", files.dump()}}));
  // The reply is true although three of the five names were rejected; those rejections appear in
  // the log alone.
  EXPECT_EQ(a.body.dump(), R"({"uploaded":true})");
  const std::vector<std::string> keys = run.bucket(kUploads);
  // Compared as sets, because the order of the listing is of no interest here.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), (std::set<std::string>{present, fresh}));
  EXPECT_EQ(run.get(kUploads, present), "already there");
  const std::string log = run.log();
  EXPECT_NE(log.find("failed uploading file not-a-tree-file.dat, invalid file name"), std::string::npos);
  EXPECT_NE(log.find("failed uploading file " + foreign + ", store id mismatch"), std::string::npos);
  EXPECT_NE(log.find("failed uploading file to aws, file " + (run.folder() / absent).string() + " does not exist"),
            std::string::npos);
  EXPECT_NE(log.find("skip " + present + " already in bucket"), std::string::npos);
  // A store without bucket, or a files text that is no list: false.
  EXPECT_EQ(run.call("/add_missing_files",
                     Json(JsonObject{{"store_id", kUrlsOnly.to_string()}, {"files", "[]"}})).body.dump(),
            R"({"uploaded":false})");
  EXPECT_EQ(run.call("/add_missing_files",
                     Json(JsonObject{{"store_id", kStore.to_string()}, {"files", "{}"}})).body.dump(),
            R"({"uploaded":false})");
}

// Text and permission bits together, so that one comparison shows whether a request changed the
// configuration file in either respect.
struct FileState {
  std::string text;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& p) {
  // Zeroed first, so a failed stat yields mode 0, which does not equal the 0640 the tests expect.
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular
  // file with 0640 compares as plain 0640.
  return {read_file(p), st.st_mode & 07777};
}

TEST(S3Plugin, AddAndRemoveStores) {
  PluginRun run;
  run.start();
  const FileState before = file_state(run.config_path());
  struct Case {
    std::string name;
    std::string route;
    std::string body;
    std::string reply;
  };
  const std::string other = kOtherStore.to_string();
  // The first body is made by replacing the opening brace of {"store_id":...} with {"bucket":"b",
  // which gives an object with both keys. Removing a store that is not there counts as success, so
  // a repeated removal does no harm, whereas adding one twice is an error.
  const Case unchanged[] = {
      {"add a configured store", "/add_store_id", id_request(kStore).dump().replace(0, 1, R"({"bucket":"b",)"),
       R"({"success":false,"reason":"store )" + kStore.to_string() + R"( already exists"})"},
      {"add without bucket or urls", "/add_store_id", id_request(kOtherStore).dump(),
       R"({"success":false,"reason":"bucket or urls must be provided"})"},
      {"add with empty bucket and urls", "/add_store_id",
       R"({"store_id":")" + other + R"(","bucket":"","urls":[]})",
       R"({"success":false,"reason":"bucket or urls must be provided"})"},
      {"add unreadable", "/add_store_id", R"({"store_id":"zz","bucket":"b"})", R"({"success":false})"},
      {"add no json", "/add_store_id", "{", R"({"success":false})"},
      {"remove an unknown store", "/remove_store_id", id_request(kOtherStore).dump(),
       R"({"success":true,"store_id":")" + other + R"("})"},
      {"remove unreadable", "/remove_store_id", "[]", R"({"success":false})"},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    const Answer a = run.call_raw(c.route, c.body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.dump(), c.reply);
    // The state was taken once before the loop, so a change made by one case also shows in those
    // after it.
    EXPECT_EQ(file_state(run.config_path()), before);
  }

  // The id is sent with a 0x prefix and comes back without it: the reply holds the normalised
  // form.
  const std::string add = R"({"store_id":"0x)" + other + R"(","bucket":"added","urls":["s3://added"]})";
  EXPECT_EQ(run.call_raw("/add_store_id", add).body.dump(), R"({"success":true,"id":")" + other + R"("})");
  const FileState added = file_state(run.config_path());
  // Rewriting the file must not change its mode; a newly created file would otherwise take the
  // mode its creation and the umask give it.
  EXPECT_EQ(added.mode, 0640u);
  EXPECT_NE(added.text.find(other), std::string::npos);
  // The rest of the file is kept, the credentials and the other instance too.
  EXPECT_NE(added.text.find("secret_access_key: S3RVER"), std::string::npos);
  EXPECT_NE(added.text.find("other:"), std::string::npos);
  // The new store is in use at once, without a restart.
  EXPECT_EQ(run.call("/handle_upload", id_request(kOtherStore)).body.dump(),
            R"({"handle_upload":true,"bucket":"added"})");
  // Adding it again changes nothing.
  EXPECT_EQ(run.call_raw("/add_store_id", add).body.dump(),
            R"({"success":false,"reason":"store )" + other + R"( already exists"})");
  // Compared with the state after the first addition, not with the original one, so a second entry
  // for the same store would be noticed.
  EXPECT_EQ(file_state(run.config_path()), added);

  EXPECT_EQ(run.call("/remove_store_id", id_request(kStore)).body.dump(),
            R"({"success":true,"store_id":")" + kStore.to_string() + R"("})");
  // Only this store was removed, and its uploads stop with the next request.
  EXPECT_EQ(run.call("/handle_upload", id_request(kStore)).body.dump(), R"({"handle_upload":false})");
  const FileState removed = file_state(run.config_path());
  EXPECT_EQ(removed.mode, 0640u);
  // The search is for the id without its prefix, so it would find the entry in either spelling.
  EXPECT_EQ(removed.text.find(kStore.to_string()), std::string::npos);
  // No temporary directory is left beside the file, and no secret in the log.
  for (const auto& e : std::filesystem::directory_iterator(run.config_path().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".s3_plugin_config")) << e.path();
  }
  // This text is the test's access key and secret, which the configuration holds; the log is
  // written at DEBUG level and still must not contain it.
  EXPECT_EQ(run.log().find("S3RVER"), std::string::npos);
}

// The addresses of this host's interfaces but the loopback ones, as they
// stand in URLs; IPv6 link-local ones are left out (they need a scope).
std::vector<std::string> outside_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // If the interfaces cannot be read the list is empty, and the loop over it in the test runs zero
  // times.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null pointer here, which must not be followed to ask
    // for its family.
    if (a->ifa_addr == nullptr) continue;
    // Large enough for the longest text of either family, the final null included.
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      // A URL needs the brackets, since the colons of the address could not be told from the one
      // before the port.
      out.push_back("[" + std::string(text) + "]");
    }
  }
  ::freeifaddrs(list);
  return out;
}

TEST(S3Plugin, ServesPlainPostsOnTheLoopbackAddressesOnly) {
  PluginRun run;
  run.start();
  // Callers are not asked who they are: only this machine may reach the
  // routes, over either loopback address.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    const Answer a = run.call_at("POST", host, "/healthz", "{}");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body.dump(), R"({"success":true})");
  }
  for (const std::string& host : outside_addresses()) {
    SCOPED_TRACE(host);
    // The connection itself has to fail. An HTTP answer, even one with an error status, would mean
    // that the program listens on that address.
    EXPECT_THROW(run.call_at("POST", host, "/healthz", "{}"), rpc::WebClientError);
  }
  // Only POST reaches a route, and only the plugin's routes exist.
  struct Case {
    std::string method;
    std::string route;
    unsigned status;
  };
  // A known route with another method gives 405, and an unknown path gives 404 even for POST, so
  // the two mistakes can be told apart.
  const Case refused[] = {
      {"GET", "/plugin_info", 405}, {"PUT", "/upload", 405}, {"POST", "/nowhere", 404}, {"POST", "/", 404}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.route);
    EXPECT_EQ(run.call_at(c.method, "127.0.0.1", c.route, "{}").status, c.status);
  }
}

TEST(S3Plugin, InterruptStopsIt) {
  PluginRun run;
  run.start();
  // An interrupt is an ordinary end: exit code 0, with the closing line in the log by the time the
  // process is gone.
  EXPECT_EQ(run.interrupt(), 0);
  EXPECT_NE(run.log().find("Stopped s3 plugin test"), std::string::npos);
}

}  // namespace
}  // namespace morv::data_layer::s3
