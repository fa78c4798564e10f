// Uploader and downloader plugins as the service calls them: a scripted
// plugin on a WebServer on loopback, tree files in the server files folder.

#include <fstream>

#include "data_layer_service/service_fixture.hpp"
#include "morv/data_layer/download_data.hpp"
#include "morv/server/web_server.hpp"

namespace morv::data_layer::testing {
namespace {

// A plugin whose answers the test sets; it records "route body" of every
// request.
class ScriptedPlugin {
 public:
  // Read on each request for both "handle_upload" and "handle_download", so a test can change the
  // plugin's mind between two calls without restarting it.
  bool handles = true;
  Json upload_answer = Json(true);  // "uploaded"
  unsigned status = 200;            // of every answer but "/upload"
  unsigned upload_status = 200;
  // Kept in order of arrival: in an upload round entry 0 is the "/handle_upload" question and the
  // offers follow it. Tests clear the list to look at one round alone.
  std::vector<std::string> requests;

  // The route handlers capture this object, so it must stay in place and alive until stop() has
  // returned. The system picks the port, which is why url() can be used only between start() and
  // stop().
  void start(boost::asio::io_context& io) {
    std::vector<WebRoute> routes;
    for (const char* route : {"/handle_upload", "/upload", "/add_missing_files", "/plugin_info", "/handle_download"}) {
      routes.push_back(WebRoute{"POST", route, [this](WebRequest r) { return answer(std::move(r)); }});
    }
    server_ = run_task(io, WebServer::create("127.0.0.1", 0, std::move(routes), WebServerOptions{}));
  }
  // Closes the server and waits for the closing to finish before letting go of it. A second call
  // finds no server and returns at once.
  void stop(boost::asio::io_context& io) {
    if (!server_) return;
    server_->close();
    run_task(io, server_->await_closed());
    server_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->listen_port()); }
  // Cuts each record at its first space, which separates the path from the body; spaces inside the
  // JSON body come later and do no harm.
  std::vector<std::string> routes_called() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.substr(0, r.find(' ')));
    return out;
  }

 private:
  async::Task<WebResponse> answer(WebRequest request) {
    requests.push_back(request.path + " " + request.body);
    WebResponse response;
    // "/upload" has a status of its own so that a plugin can accept a store in "/handle_upload"
    // and still fail when the files are offered.
    response.status = request.path == "/upload" ? upload_status : status;
    JsonObject o;
    if (request.path == "/handle_upload") o.append("handle_upload", Json(handles));
    if (request.path == "/handle_download") o.append("handle_download", Json(handles));
    if (request.path == "/upload" || request.path == "/add_missing_files") o.append("uploaded", upload_answer);
    if (request.path == "/plugin_info") o.append("name", Json("scripted"));
    // With a status other than 200 the body is plain text and the JSON built above is dropped, so
    // `handles` and `upload_answer` have no effect on such an answer.
    response.body = response.status == 200 ? Json(std::move(o)).dump() : std::string("plugin failure");
    co_return response;
  }

  std::shared_ptr<WebServer> server_;
};

class PluginsTest : public DataLayerFixture {
 public:
  ScriptedPlugin plugin;

  void SetUp() override {
    DataLayerFixture::SetUp();
    // The plugin runs before the service does, because the tests hand its URL to start_service.
    plugin.start(io);
  }
  void TearDown() override {
    // The base fixture goes down first, so the plugin can still answer a request made during that
    // time.
    DataLayerFixture::TearDown();
    plugin.stop(io);
  }

  // A confirmed store of this service with `generations` confirmed batches.
  bytes32 store_with_generations(int generations) {
    const bytes32 id = confirmed_store();
    for (int g = 1; g <= generations; ++g) add_generation(id, g);
    // The loop confirms batches on the chain only; this reconciliation brings the local roots
    // level with the last of them.
    run(dl().update_confirmation_status(id));
    return id;
  }
  void add_generation(const bytes32& id, int g) {
    run(dl().batch_update(id, {insert_change("k" + std::to_string(g), "v")}, 0));
    chain().confirm(id);
  }
  // Full tree file first, delta file second. Both names depend on the root hash and the
  // generation, so the generation's root must already be in the local store.
  std::pair<fs::path, fs::path> files_of(const bytes32& id, std::int64_t generation) {
    const Root root = run(dl().data_store().get_tree_root(id, generation));
    // An empty tree has no node hash; a default bytes32 takes its place in the file names.
    const bytes32 hash = root.node_hash ? *root.node_hash : bytes32();
    return {dl().server_files_location() / get_full_tree_filename(id, hash, generation),
            dl().server_files_location() / get_delta_filename(id, hash, generation)};
  }
  bool has_files(const bytes32& id, std::int64_t generation) {
    auto [full, delta] = files_of(id, generation);
    return fs::exists(full) && fs::exists(delta);
  }
};

TEST_F(PluginsTest, UploadsNewGenerationsNewestFirstAndRetriesRefusedOnes) {
  start_service({}, {plugin.url()});
  const bytes32 id = store_with_generations(2);

  run(dl().upload_files(id));
  EXPECT_TRUE(has_files(id, 1));
  EXPECT_TRUE(has_files(id, 2));
  // The plugin is asked once per round, then gets one "/upload" for each new generation.
  ASSERT_EQ(plugin.routes_called(),
            (std::vector<std::string>{"/handle_upload", "/upload", "/upload"}));
  // Entry 0 is the question, so entry 1 is the first offer. It names the files of generation 2,
  // which shows that the newest goes first.
  const Json second = Json::parse(plugin.requests[1].substr(plugin.requests[1].find(' ') + 1));
  EXPECT_EQ(second.at("full_tree_filename"), Json(files_of(id, 2).first.filename().string()));
  EXPECT_EQ(second.at("diff_filename"), Json(files_of(id, 2).second.filename().string()));

  // Nothing new: nothing written or offered.
  plugin.requests.clear();
  // The plugin is asked even when there is nothing to offer, so one "/handle_upload" is still
  // expected.
  run(dl().upload_files(id));
  EXPECT_EQ(plugin.routes_called(), (std::vector<std::string>{"/handle_upload"}));

  // Refused, then failed: the new generation's files go each time and come
  // back once the plugin takes them.
  struct Step {
    std::string name;
    unsigned status;
    Json uploaded;
    bool files_kept;
  };
  // The steps run in order on the same generation 3. Its files are gone after "refused" and
  // "failed", so "taken" passes only if the service writes them again. In "failed" the status of
  // 500 decides, as the uploaded value is never sent.
  const std::vector<Step> steps = {
      {"refused", 200, Json(false), false},
      {"failed", 500, Json(true), false},
      {"taken", 200, Json(true), true},
  };
  add_generation(id, 3);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    plugin.upload_status = step.status;
    plugin.upload_answer = step.uploaded;
    run(dl().upload_files(id));
    EXPECT_EQ(has_files(id, 3), step.files_kept);
    EXPECT_TRUE(has_files(id, 2)) << "older generations are left alone";
  }
}

TEST_F(PluginsTest, AStoreThePluginDoesNotHandleIsNotOffered) {
  start_service({}, {plugin.url()});
  // Set after the start of the service, which works because the plugin reads it when it is asked.
  plugin.handles = false;
  const bytes32 id = store_with_generations(1);
  run(dl().upload_files(id));
  EXPECT_TRUE(has_files(id, 1)) << "files are written for the file server all the same";
  EXPECT_EQ(plugin.routes_called(), (std::vector<std::string>{"/handle_upload"}));
}

TEST_F(PluginsTest, AddMissingFilesWritesEveryGenerationAndTellsTheUploaders) {
  start_service({}, {plugin.url()});
  const bytes32 id = store_with_generations(2);
  const fs::path folder = dir.path() / "elsewhere";
  fs::create_directories(folder);
  // The stale file bears the very name the service gives to the full tree of generation 2, so the
  // two calls below meet an existing file.
  const auto full_2 = folder / files_of(id, 2).first.filename();
  { std::ofstream(full_2) << "stale"; }

  run(dl().add_missing_files(id, false, folder));
  EXPECT_EQ(morv::testing::read_file(full_2), "stale") << "kept without overwrite";
  EXPECT_TRUE(fs::exists(folder / files_of(id, 1).first.filename()));
  ASSERT_EQ(plugin.routes_called(), (std::vector<std::string>{"/handle_upload", "/add_missing_files"}));
  const Json request = Json::parse(plugin.requests[1].substr(plugin.requests[1].find(' ') + 1));
  // The expected order is generation by generation with the delta before the full tree: delta 1,
  // full 1, delta 2, full 2.
  JsonArray names;
  for (int g = 1; g <= 2; ++g) {
    names.emplace_back(files_of(id, g).second.filename().string());
    names.emplace_back(files_of(id, g).first.filename().string());
  }
  // "files" is a string holding the JSON text of the list, not a JSON array, hence the dump inside
  // another Json.
  EXPECT_EQ(request.at("files"), Json(Json(names).dump()));
  EXPECT_EQ(request.at("store_id"), Json(id.to_string()));

  run(dl().add_missing_files(id, true, folder));
  EXPECT_NE(morv::testing::read_file(full_2), "stale") << "replaced with overwrite";

  const bytes32 unknown(Bytes(32, 0x7e));
  EXPECT_ANY_THROW(run(dl().add_missing_files(unknown, false, std::nullopt)));
}

TEST_F(PluginsTest, CheckPlugins) {
  ScriptedPlugin failing;
  failing.status = 500;
  failing.start(io);
  const std::string failing_url = failing.url();
  // A port nothing listens on any more.
  ScriptedPlugin gone;
  gone.start(io);
  // Taken before stop(), since url() needs the running server to learn the port.
  const std::string gone_url = gone.url();
  gone.stop(io);

  start_service({failing_url, gone_url}, {plugin.url()});
  const PluginStatus status = run(dl().check_plugins());
  // Stopped ahead of the first ASSERT, which returns from the test when it fails and would skip a
  // later stop.
  failing.stop(io);

  ASSERT_EQ(status.uploaders.size(), 1u);
  // Results are keyed by plugin URL. A 200 answer gives status and response, another status gives
  // the status alone, and a failed connection gives an "error" text instead.
  EXPECT_EQ(status.uploaders.at(plugin.url()), Json::parse(R"({"status": 200, "response": {"name": "scripted"}})"));
  ASSERT_EQ(status.downloaders.size(), 2u);
  EXPECT_EQ(status.downloaders.at(failing_url), Json::parse(R"({"status": 500})"));
  const Json& refused = status.downloaders.at(gone_url);
  ASSERT_TRUE(refused.find("error") != nullptr) << refused.dump();
  EXPECT_TRUE(refused.at("error").as_string().starts_with("ClientError: ")) << refused.dump();
}

TEST_F(PluginsTest, DownloaderChoice) {
  ScriptedPlugin declining;
  declining.handles = false;
  declining.start(io);
  start_service({declining.url(), plugin.url()}, {});
  const bytes32 id(Bytes(32, 0x7f));
  // The declining plugin is listed first, yet the second one is chosen: a plugin that says no does
  // not end the search.
  EXPECT_EQ(run(dl().get_downloader(id, "http://mirror.example")), std::optional<std::string>(plugin.url()));
  const Json asked = Json::parse(plugin.requests[0].substr(plugin.requests[0].find(' ') + 1));
  EXPECT_EQ(asked.at("url"), Json("http://mirror.example"));
  // Now both plugins decline, and the result is empty rather than an error.
  plugin.handles = false;
  EXPECT_EQ(run(dl().get_downloader(id, "http://mirror.example")), std::nullopt);
  declining.stop(io);
}

}  // namespace
}  // namespace morv::data_layer::testing
