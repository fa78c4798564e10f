// Farming as its users meet it: the farmer and harvester services on loopback
// TLS under the root's private CA, real k=18 plots, the test key in a keyring
// of the test's own, and a stub full node (a real FULL_NODE peer server) that
// sends signage points and signature requests and checks what comes back.
// The farmer's and the harvester's node operations are also driven directly
// where a table of cases shows a rule better than the network does.
#include "farming_fixture.hpp"
#include "morv/async/child_process.hpp"

namespace morv {
namespace {

using namespace farming_testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = ProtocolMessageTypes;
using morv::testing::run_task;
using morv::testing::LogCapture;
using plotting::testing::link_plot;

// ---- Harvester and farmer with the stub node ----

TEST_F(FarmingTest, DeclaresProofsAndSignsFoliageThatVerify) {
  // Follows one signage point all the way: node to farmer to harvester, proofs back to the farmer,
  // a signature round with the harvester, then the declaration to the node. The later steps reuse
  // the declarations the stub has recorded.
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  // Plot identifiers end in paths full of hex digits ("plot-k18-<id>.plot"):
  // the harvester must still find the plot again from the identifier.
  const ChosenPoint chosen = choose_point(plot_dir);
  // Capturing starts after the sync, so the messages searched below come from the handling of the
  // signage point and not from start-up.
  LogCapture log(LogLevel::INFO);
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  ASSERT_TRUE(run_until([&] { return stub_api->declarations.size() == chosen.proofs.size(); }));
  // Reaching the expected number does not show that nothing more follows. The extra wait and the
  // second comparison catch a surplus declaration.
  run_for(200ms);
  ASSERT_EQ(stub_api->declarations.size(), chosen.proofs.size());

  for (const DeclareProofOfSpace& d : stub_api->declarations) {
    SCOPED_TRACE(to_hex(d.proof_of_space.plot_public_key.to_bytes()));
    // This is checked with the challenge and signage point the stub itself sent, not with values
    // from the declaration, so a proof for another point yields no quality and stops the test.
    const auto quality = verify_and_get_quality_string(d.proof_of_space, constants(), chosen.sp.challenge_hash,
                                                       chosen.sp.challenge_chain_sp);
    ASSERT_TRUE(quality);
    EXPECT_EQ(d.challenge_chain_sp, chosen.sp.challenge_chain_sp);
    EXPECT_EQ(d.reward_chain_sp, chosen.sp.reward_chain_sp);
    EXPECT_EQ(d.signage_point_index, chosen.sp.signage_point_index);
    EXPECT_EQ(d.farmer_puzzle_hash, kFarmerTarget);
    const bls::G1Element& plot_pk = d.proof_of_space.plot_public_key;
    // Both signatures must verify under the plot public key, although the harvester signs with the
    // plot's local key alone; the farmer has to combine that share with its own before it declares
    // the proof.
    EXPECT_TRUE(verify(plot_pk, d.challenge_chain_sp, d.challenge_chain_sp_signature));
    EXPECT_TRUE(verify(plot_pk, d.reward_chain_sp, d.reward_chain_sp_signature));
    // The two kinds of plot exclude each other: a contract plot carries neither pool target nor
    // pool signature, whereas a pool key plot needs both.
    if (d.proof_of_space.pool_contract_puzzle_hash) {
      EXPECT_FALSE(d.pool_target);
      EXPECT_FALSE(d.pool_signature);
    } else {
      ASSERT_TRUE(d.pool_target && d.pool_signature);
      EXPECT_EQ(*d.pool_target, (PoolTarget{kPoolTarget, uint32(0)}));
      // The pool signature covers the serialized target and is verified under the pool key, not
      // under the plot key used above.
      const Bytes target = d.pool_target->to_bytes();
      EXPECT_TRUE(bls::AugSchemeMPL::verify(morv::testing::test_plots_pool_pk(), target, *d.pool_signature));
    }
  }
  const auto& messages = log.messages();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Did not find pool info for ");
  }));
  // There is one "proof" change for each declaration but a single new_farming_info for the whole
  // point. The latter may arrive after the declarations, hence the wait.
  EXPECT_EQ(changes_named("proof"), chosen.proofs.size());
  ASSERT_TRUE(run_until([&] { return changes_named("new_farming_info") == 1; }));

  // The node asks for the foliage signatures of each declared proof.
  for (const DeclareProofOfSpace& d : stub_api->declarations) {
    // The node names a proof by its quality, which is computed again from the declaration.
    // Dereferencing is allowed because the loop above has already asserted that each declaration
    // yields one.
    const bytes32 quality = *verify_and_get_quality_string(d.proof_of_space, constants(), chosen.sp.challenge_hash,
                                                           chosen.sp.challenge_chain_sp);
    send_from_stub(make_msg(K::request_signed_values,
                            RequestSignedValues{quality, tag_hash("foliage", 1), tag_hash("foliage tx", 1)}));
  }
  ASSERT_TRUE(run_until([&] { return stub_api->answers.size() == chosen.proofs.size(); }));
  for (const SignedValues& values : stub_api->answers) {
    // Answers may come in a different order from the requests, so each one is matched to its
    // declaration by quality and not by position.
    const auto declared = std::find_if(
        stub_api->declarations.begin(), stub_api->declarations.end(), [&](const DeclareProofOfSpace& d) {
          return verify_and_get_quality_string(d.proof_of_space, constants(), chosen.sp.challenge_hash,
                                               chosen.sp.challenge_chain_sp) == values.quality_string;
        });
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(declared, stub_api->declarations.end());
    const bls::G1Element& plot_pk = declared->proof_of_space.plot_public_key;
    EXPECT_TRUE(verify(plot_pk, tag_hash("foliage", 1), values.foliage_block_data_signature));
    EXPECT_TRUE(verify(plot_pk, tag_hash("foliage tx", 1), values.foliage_transaction_block_signature));
  }

  // The same point again: forwarded (the harvester looks it up once more)
  // but recorded once.
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  ASSERT_TRUE(run_until([&] { return changes_named("new_farming_info") == 2; }));
  // The points are kept in a list under their challenge_chain_sp. A repeated point adds no second
  // entry and reports no second new_signage_point, even though it brings a second
  // new_farming_info.
  EXPECT_EQ(farmer->node->sps().at(chosen.sp.challenge_chain_sp).size(), 1u);
  EXPECT_EQ(changes_named("new_signage_point"), 1u);
}

TEST_F(FarmingTest, CompressedPlotsAreFarmedUpToTheAllowedLevel) {
  // Every plot replaced by its level-3 form.
  for (const std::string& path : plot_files()) {
    const fs::path plain = root.path("plain.plot");
    // Moving the plot aside frees its path, so the compressed form takes the very name the plot
    // had and the directory listing stays the same.
    fs::rename(path, plain);
    std::ostringstream log;
    pos::detail::compress_plot(plain, path, 3, log);
    fs::remove(plain);
  }
  {
    // Allowed up to level 2: nothing is farmed, and the files are looked at again.
    config["harvester"]["max_compression_level_allowed"] = 2;
    harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
    // The keys are set before the refresh, so the allowed compression level is what keeps the
    // plots out, not missing keys.
    node.plot_manager().set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
    LogCapture log;
    node.plot_manager().refresh_cycle();
    EXPECT_EQ(node.plot_manager().plot_count(), 0u);
    // Level 3 exceeds the limit of 2. Looking for the reason in the log matters because a plot
    // count of 0 could also come from an empty directory or an unreadable file.
    EXPECT_TRUE(std::any_of(log.messages().begin(), log.messages().end(), [](const std::string& m) {
      return m.ends_with("Plot compression level: 3, max compression level allowed: 2.");
    }));
    node.close();
    run_task(io, node.await_closed());
    // Put back before start_all(), so that the services accept level 3. Without it, synced() would
    // be waiting on a harvester that loads nothing.
    config["harvester"]["max_compression_level_allowed"] = 7;
  }
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  const ChosenPoint chosen = choose_point(plot_dir);
  send_from_stub(make_msg(K::new_signage_point, chosen.sp));
  ASSERT_TRUE(run_until([&] { return stub_api->declarations.size() == chosen.proofs.size(); }));
  for (const DeclareProofOfSpace& d : stub_api->declarations) {
    // A proof from a compressed plot has to pass the same verification as one from a plain plot,
    // so the node needs no knowledge of the compression.
    EXPECT_TRUE(verify_and_get_quality_string(d.proof_of_space, constants(), chosen.sp.challenge_hash,
                                              chosen.sp.challenge_chain_sp));
  }
}

// Both programs end promptly on the signal; the farmer's key set-up is then
// waiting for a daemon that never answers (nothing listens on the root's
// daemon port), a wait that must not hold up its shutdown.
TEST_F(FarmingTest, ProgramsEndWithStatusZeroOnTerm) {
  async::SpawnOptions env;
  // The child finds its configuration and certificates through this variable; without it the
  // program would not work on the test's root.
  env.environment = async::environment_with("MORV_ROOT", root.root().string());
  env.output_file = (root.root() / "out.txt").string();
  const auto read_text = [](const fs::path& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  for (const char* program : {MORV_SVC_HARVESTER, MORV_SVC_FARMER}) {
    SCOPED_TRACE(program);
    auto child = async::ChildProcess::spawn(io.get_executor(), {program}, env);
    run_for(2s);  // up and running
    // Makes sure the program is still running when the signal is sent. One that had failed at
    // start-up would otherwise satisfy the wait for its exit.
    ASSERT_FALSE(child->exited());
    child->terminate();
    // Well within the 30 s a key set-up waits for the daemon.
    ASSERT_TRUE(run_until([&] { return child->exited(); }, 10s)) << read_text(root.root() / "out.txt");
    // A process ended by the signal itself has no normal exit status, so 0 shows that the program
    // handled the signal and left through its own shutdown.
    EXPECT_EQ(child->exit_code(), 0);
  }
}

// Changes the harvester's plots first by a file change and then by a lost link, and each time
// waits until the farmer's copy agrees again.
TEST_F(FarmingTest, PlotSyncKeepsTheFarmersCopyExact) {
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  EXPECT_EQ(farmer_copy().size(), morv::testing::test_plots().all().size());
  EXPECT_GE(changes_named("harvester_update"), 1u);

  // A plot removed and another added under a new name.
  const fs::path first = *plot_files().begin();
  fs::remove(first);
  link_plot(morv::testing::test_plots().all().front(), plot_dir / "renamed-copy.plot");
  // Asks for a refresh at once instead of waiting for the periodic one, whose interval is much
  // longer than the test should take.
  harvester->node->trigger_refresh();
  // The second condition ties the wait to this change: the removed path has to be gone from the
  // farmer's copy, not merely the two sides in agreement.
  ASSERT_TRUE(run_until([&] { return synced() && !farmer_copy().contains(first.string()); }));

  // The farmer drops the link: the harvester dials again (every 3 s), is
  // handshaken again and sends a full sync of what it holds.
  const auto harvesters = farmer_server().get_connections(NodeType::HARVESTER);
  ASSERT_EQ(harvesters.size(), 1u);
  run_task(io, harvesters.front()->close());
  // The receiver must be seen to disappear before the next wait. Otherwise synced() could be
  // satisfied by the state before the link was closed.
  ASSERT_TRUE(run_until([&] { return farmer->node->plot_sync_receivers().empty(); }));
  EXPECT_EQ(changes_named("harvester_removed"), 1u);
  // Allows 30 s because the harvester dials again at intervals of 3 s and then still has to repeat
  // the handshake and the full sync.
  ASSERT_TRUE(run_until([&] { return synced(); }, 30s));
  EXPECT_EQ(farmer_copy(), plot_files());
}

TEST_F(FarmingTest, ANewerLinkOfAHarvesterKeepsItsReceiver) {
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  // The same harvester (node id) dials again, as after a link it thinks dead:
  // the farmer's server keeps the newer link and closes the older one, whose
  // end must not take the newer link's receiver with it.
  MorvServer::Options o;
  // The twin presents itself as a harvester with the running harvester's private certificate,
  // which is what makes the farmer see one and the same node id on both links.
  o.local_type = NodeType::HARVESTER;
  o.network_id = "testnet0";
  o.api = std::make_shared<TwinHarvesterApi>();
  o.api_table = &TwinHarvesterApi::table();
  o.private_ca = private_ssl_ca_paths(root.root(), config);
  o.network_ca = morv_ssl_ca_paths(root.root(), config);
  o.private_cert = private_ssl_paths(root.root(), config["harvester"]);
  o.public_cert = o.private_cert;  // a harvester has no public certificate
  auto twin = MorvServer::create(io.get_executor(), std::move(o));
  run_task(io, twin->start(false, false));
  ASSERT_TRUE(run_task(io, twin->start_client(PeerInfo("127.0.0.1", uint16(farmer->service->port())))));
  // Watches the older link from the real harvester's side: once it has no farmer connection left,
  // the farmer has closed that link in favour of the twin's.
  ASSERT_TRUE(run_until([&] { return harvester_server().get_connections(NodeType::FARMER).empty(); }));
  // The farmer may deal with the end of the old link a little after the harvester notices it.
  // Checking at once could miss a receiver removed late.
  run_for(200ms);
  EXPECT_EQ(farmer->node->plot_sync_receivers().size(), 1u);
  EXPECT_EQ(changes_named("harvester_removed"), 0u);
  twin->close_all();
  run_task(io, twin->await_closed());
}

TEST_F(FarmingTest, HarvesterRefusesASecondHandshake) {
  start_all();
  ASSERT_TRUE(run_until([&] { return synced(); })) << sync_state();
  const auto farmers = harvester_server().get_connections(NodeType::FARMER);
  ASSERT_EQ(farmers.size(), 1u);
  // The handshake repeats the keys already in use, so it is refused for being the second one and
  // not because its content differs.
  const HarvesterHandshake again{farmer->node->get_public_keys(), farmer->node->pool_public_keys()};
  EXPECT_ANY_THROW(run_task(io, harvester->node->harvester_handshake(again, farmers.front())));
}

TEST_F(FarmingTest, NoTargetAddressMeansNoHandshake) {
  config["farmer"]["zunt_target_address"] = YAML::Node();
  config["pool"]["zunt_target_address"] = YAML::Node();
  // The file is written as well, so that the configuration on disk and the one in memory both lack
  // the two addresses.
  save_config(root.root(), kConfigFileName, config);
  start_all();
  // A receiver exists as soon as the harvester is connected, before a handshake. This wait proves
  // the link is up, so the missing handshake is not just a missing connection.
  ASSERT_TRUE(run_until([&] { return !farmer->node->plot_sync_receivers().empty(); }));
  run_for(2500ms);  // more than two rounds of the key set-up
  EXPECT_FALSE(farmer->node->started());
  EXPECT_FALSE(harvester->node->plot_manager().public_keys_available());
  // The receiver is still waiting for its initial sync: without keys the harvester has loaded no
  // plots that it could report.
  EXPECT_TRUE(farmer->node->plot_sync_receivers().begin()->second->initial_sync());
}

// ---- The harvester's own rules ----

TEST_F(FarmingTest, HarvesterIsSilentWithoutKeysAndCountsZeroPlots) {
  harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
  const NewSignagePointHarvester sp{tag_hash("challenge"), uint64(1), uint64(kSubSlotIters), uint8(1),
                                    tag_hash("cc sp"), {}};
  int proofs = 0;
  const auto count = [&proofs](NewProofOfSpace) { ++proofs; };
  // Without keys the harvester returns no summary at all. This differs from the next case, where a
  // summary exists and its counts are 0.
  EXPECT_FALSE(run_task(io, node.new_signage_point(sp, count)));

  // Keys but nothing loaded yet: a summary of zeros.
  node.plot_manager().set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
  const auto info = run_task(io, node.new_signage_point(sp, count));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->passed, uint32(0));
  EXPECT_EQ(info->proofs, uint32(0));
  EXPECT_EQ(info->total_plots, uint32(0));
  EXPECT_EQ(proofs, 0);
  // close() starts the shutdown and await_closed() runs it to its end, in this order and before
  // the node goes out of scope.
  node.close();
  run_task(io, node.await_closed());
}

TEST_F(FarmingTest, HarvesterSignsOnlyForLoadedPlots) {
  harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
  node.plot_manager().set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
  node.plot_manager().refresh_cycle();
  // An identifier is the quality in hex, 64 digits, followed directly by the plot's path with no
  // separator between them.
  const std::string quality_hex(64, 'a');
  const std::string loaded = *plot_files().begin();
  LogCapture log;
  struct Case {
    std::string identifier;
    bool answered;
  };
  // The third identifier is one digit short: cutting after 64 characters takes the path's leading
  // "/" into the quality, and the remainder names no loaded plot. The fourth is well formed, but
  // its plot does not exist. The last has both parts right and is answered.
  for (const Case& c : std::vector<Case>{{"", false},
                                         {quality_hex, false},
                                         {quality_hex.substr(1) + loaded, false},
                                         {quality_hex + (plot_dir / "gone.plot").string(), false},
                                         {quality_hex + loaded, true}}) {
    SCOPED_TRACE(c.identifier);
    const RequestSignatures request{c.identifier, tag_hash("challenge"), tag_hash("sp"), {tag_hash("message")}};
    const auto answer = run_task(io, node.request_signatures(request));
    EXPECT_EQ(answer.has_value(), c.answered);
    // A refusal is an empty answer and not an exception, so there is nothing further to look at in
    // this round.
    if (!answer) continue;
    ASSERT_EQ(answer->message_signatures.size(), 1u);
    EXPECT_EQ(answer->farmer_pk, morv::testing::test_plots_farmer_pk());
  }
  // One log line for each of the four refused identifiers, and none for the answered one.
  EXPECT_EQ(std::count_if(log.messages().begin(), log.messages().end(),
                          [](const std::string& m) { return m.starts_with("KeyError plot "); }),
            4);
  node.close();
  run_task(io, node.await_closed());
}

TEST_F(FarmingTest, DeletePlotOnlyInsideAPlotDirectory) {
  // This harvester has neither keys nor a refresh behind it, so no plot is loaded and delete_plot
  // has to decide from the path and the configured directories.
  harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
  const fs::path outside_dir = root.path("elsewhere");
  fs::create_directories(outside_dir);
  const fs::path outside = link_plot(morv::testing::test_plots().all().front(), outside_dir / "outside.plot");
  const fs::path not_a_plot = plot_dir / "notes.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before a deletion is tried.
  std::ofstream(not_a_plot) << "keep";
  const fs::path escaping_link = plot_dir / "escape.plot";
  fs::create_symlink(outside, escaping_link);

  // Five ways to miss the rule: a plot elsewhere, a file without the plot ending, a path that
  // leaves the directory through "..", a link inside that points outside, and the directory
  // itself. The third and fourth begin with the plot directory, so comparing the text of the
  // path's beginning is not enough.
  for (const fs::path& refused : {outside, not_a_plot, plot_dir / ".." / "elsewhere" / "outside.plot",
                                  escaping_link, plot_dir}) {
    SCOPED_TRACE(refused.string());
    EXPECT_THROW(run_task(io, node.delete_plot(refused.string())), ValueError);
  }
  // Three of the refused paths lead to this one file, so its presence shows that neither the link
  // nor the ".." path reached it.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(not_a_plot));

  const fs::path inside = plot_dir / morv::testing::test_plots().all().front().filename();
  run_task(io, node.delete_plot(inside.string()));
  EXPECT_FALSE(fs::exists(inside));
  node.close();
  run_task(io, node.await_closed());
}

TEST_F(FarmingTest, HarvesterConfigurationOperations) {
  // The running manager's refresh parameter differs from the packaged one.
  config["harvester"]["plots_refresh_parameter"]["batch_size"] = 7;
  harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
  const fs::path more = root.path("more");
  fs::create_directories(more);
  run_task(io, node.add_plot_directory(more.string()));
  auto directories = run_task(io, node.get_plot_directories());
  // The added directory follows the existing one; after the removal the original list is left as
  // it was.
  EXPECT_EQ(directories, (std::vector<std::string>{plot_dir.string(), more.string()}));
  run_task(io, node.remove_plot_directory(more.string()));
  directories = run_task(io, node.get_plot_directories());
  EXPECT_EQ(directories, std::vector<std::string>{plot_dir.string()});

  // An interval keeps the running manager's other values; a refresh
  // parameter inside the changes is not taken.
  plotting::HarvesterConfig changes;
  changes.recursive_plot_scan = true;
  changes.plots_refresh_parameter = plotting::PlotsRefreshParameter{};
  // The interval is a separate argument. The stored result joins 33 from here with batch_size 7
  // from the running manager; had the parameter inside the changes been taken, the batch size
  // would have gone back to its default.
  run_task(io, node.update_harvester_config(changes, 33));
  const plotting::HarvesterConfig stored = run_task(io, node.get_harvester_config());
  EXPECT_EQ(stored.recursive_plot_scan, true);
  ASSERT_TRUE(stored.plots_refresh_parameter);
  EXPECT_EQ(stored.plots_refresh_parameter->interval_seconds, uint32(33));
  EXPECT_EQ(stored.plots_refresh_parameter->batch_size, uint32(7));
  // The running harvester is not changed.
  EXPECT_EQ(node.plot_manager().refresh_parameter().interval_seconds, plotting::PlotsRefreshParameter{}.interval_seconds);
  node.close();
  run_task(io, node.await_closed());
}

TEST_F(FarmingTest, PoolDifficultyAppliesOnlyToItsContractPlots) {
  harvester::Harvester node(root.root(), config["harvester"], constants(), io.get_executor());
  node.plot_manager().set_public_keys({morv::testing::test_plots_farmer_pk()}, {morv::testing::test_plots_pool_pk()});
  node.plot_manager().refresh_cycle();
  std::vector<plotting::PlotInfo> plots;
  {
    // The lock is held just long enough to copy the entries. The lookups below then work on the
    // copies without holding up the plot manager.
    const auto lock = node.plot_manager().lock();
    for (const auto& [path, plot] : node.plot_manager().plots()) plots.push_back(plot);
  }
  const ChosenPoint chosen = choose_point(plot_dir);
  // Counts the proofs of the chosen point for a given list of pool difficulties, as a pair of pool
  // key plots and contract plots, so that an effect on one kind cannot hide behind the other.
  const auto found = [&](const std::vector<PoolDifficulty>& pools) {
    const NewSignagePointHarvester sp{chosen.sp.challenge_hash, chosen.sp.difficulty, chosen.sp.sub_slot_iters,
                                      chosen.sp.signage_point_index, chosen.sp.challenge_chain_sp, pools};
    std::size_t pool_key = 0;
    std::size_t contract = 0;
    for (const plotting::PlotInfo& plot : plots) {
      // The plot filter is applied here first, because lookup_proofs is called for a plot that has
      // already passed it.
      if (!passes_plot_filter(constants(), plot.prover->get_id(), sp.challenge_hash, sp.sp_hash)) continue;
      for (const NewProofOfSpace& proof : harvester::lookup_proofs(plot, sp, constants(), true)) {
        ++(proof.proof.pool_contract_puzzle_hash ? contract : pool_key);
      }
    }
    return std::make_pair(pool_key, contract);
  };
  // The baseline without pool entries. It must add up to the proofs the fixture found for the same
  // point, which confirms that this way of counting is right.
  const auto all = found({});
  EXPECT_EQ(all.first + all.second, chosen.proofs.size());
  // A difficulty no quality meets, for the test contract and for another one.
  const uint64 hard(std::uint64_t{1} << 40);
  const bytes32 contract = morv::testing::test_plots_pool_contract_puzzle_hash();
  // The hard difficulty removes every proof of the contract's plots, while the pool key plots keep
  // theirs. The same entry for another contract changes nothing.
  EXPECT_EQ(found({PoolDifficulty{hard, uint64(kSubSlotIters), contract}}), std::make_pair(all.first, std::size_t{0}));
  EXPECT_EQ(found({PoolDifficulty{hard, uint64(kSubSlotIters), tag_hash("other contract")}}), all);
  // The last matching entry wins.
  EXPECT_EQ(found({PoolDifficulty{hard, uint64(kSubSlotIters), contract},
                   PoolDifficulty{uint64(1), uint64(kSubSlotIters), contract}}),
            all);

  // A quality whose required iterations equal the interval gets no proof;
  // one iteration more of interval and it does.
  const FoundProof& first = chosen.proofs.front();
  // Computed at difficulty 1, the difficulty the requests below carry too, so both sides arrive at
  // the same number.
  const std::uint64_t required =
      calculate_iterations_quality(constants().DIFFICULTY_CONSTANT_FACTOR, first.quality, first.message.proof.size,
                                   uint64(1), chosen.sp.challenge_chain_sp)
          .value();
  // Cutting off the quality digits leaves the plot's file name, which finds the loaded plot that
  // made this proof.
  const std::string path = first.message.plot_identifier.substr(harvester::kQualityHexDigits);
  const auto plot = std::find_if(plots.begin(), plots.end(),
                                 [&](const plotting::PlotInfo& p) { return p.prover->get_filename() == path; });
  ASSERT_NE(plot, plots.end());
  for (const auto& [interval, proved] : std::vector<std::pair<std::uint64_t, bool>>{{required, false},
                                                                                    {required + 1, true}}) {
    // The interval is the sub-slot iterations divided by the signage points per sub-slot, so
    // multiplying first makes it exact. If 500 iterations are required, an interval of 500 gives
    // no proof and 501 does: the comparison is strict.
    const NewSignagePointHarvester sp{chosen.sp.challenge_hash, uint64(1),
                                      uint64(interval * constants().NUM_SPS_SUB_SLOT.value()), uint8(1),
                                      chosen.sp.challenge_chain_sp, {}};
    const auto proofs = harvester::lookup_proofs(*plot, sp, constants(), true);
    // Other qualities of the same plot may need fewer iterations and still be proved, so the check
    // looks for this one identifier and not for an empty result.
    const bool has = std::any_of(proofs.begin(), proofs.end(), [&](const NewProofOfSpace& p) {
      return p.plot_identifier == first.message.plot_identifier;
    });
    EXPECT_EQ(has, proved) << "interval " << interval;
  }
  node.close();
  run_task(io, node.await_closed());
}

// ---- The farmer's own rules, its handlers driven directly ----

class FarmerTest : public FarmingTest {
 protected:
  // Runs a farmer alone, without services or connections. The tests call its handlers themselves,
  // read its requests from a recording link, and move its time with a test clock.
  void SetUp() override {
    FarmingTest::SetUp();
    node = std::make_shared<farmer::Farmer>(root.root(), config["farmer"], config["pool"], constants(),
                                            io.get_executor(),
                                            farmer::FarmerDependencies{.clock = &clock, .local_keychain = &keys});
    // Set before start(), so changes reported during the start are recorded too. They land in the
    // list that changes_named() counts.
    node->set_state_changed_callback(
        [this](const std::string& change, const Json& data) { farmer_changes.emplace_back(change, data); });
    run_task(io, node->start());
    // A failed assertion in SetUp keeps the test body from running, so each test may rely on the
    // key set-up being complete.
    ASSERT_TRUE(run_until([&] { return node->started(); }));
  }
  void TearDown() override {
    // The farmer is closed before the base fixture is taken down, because it still uses the root,
    // the keys and the executor from there.
    node->close();
    run_task(io, node->await_closed());
    FarmingTest::TearDown();
  }

  std::size_t signature_requests() const {
    return std::count_if(link.sent.begin(), link.sent.end(), [](const Message& m) {
      return m.type.value() == static_cast<std::uint8_t>(K::request_signatures);
    });
  }

  // The harvester's answer to the farmer's signature request for `proof`.
  RespondSignatures answer_for(const FoundProof& proof, const NewSignagePoint& sp) {
    const bls::G1Element& plot_pk = proof.message.proof.plot_public_key;
    RespondSignatures r{proof.message.plot_identifier, sp.challenge_hash, sp.challenge_chain_sp,
                        proof.local_sk.get_g1(), morv::testing::test_plots_farmer_pk(), {}};
    // The challenge chain signature comes first and the reward chain signature second. The test
    // with altered answers relies on these positions.
    for (const bytes32& m : {sp.challenge_chain_sp, sp.reward_chain_sp}) {
      // The plot public key is passed as the key to prepend to the message. Shares signed this way
      // can be added to the farmer's share and then verify under the plot key.
      r.message_signatures.emplace_back(m, bls::AugSchemeMPL::sign(proof.local_sk, ByteSpan(m.data(), 32), plot_pk));
    }
    return r;
  }

  TestClock clock;
  // The members' order counts: link is bound to what link_ptr holds, so link_ptr must come first,
  // and node comes after clock, whose address it is given, so it is released earlier.
  std::shared_ptr<RecordingLink> link_ptr = std::make_shared<RecordingLink>();
  RecordingLink& link = *link_ptr;
  std::shared_ptr<farmer::Farmer> node;
};

TEST_F(FarmerTest, MissingSignagePoints) {
  // The expected time between two signage points.
  const double spacing = static_cast<double>(constants().SUB_SLOT_TIME_TARGET.value()) /
                         static_cast<double>(constants().NUM_SPS_SUB_SLOT.value());
  struct Case {
    std::uint32_t challenge;
    std::uint8_t index;
    double after;
    std::optional<std::uint32_t> missing;
  };
  const double t0 = 1000;
  // The first point has no predecessor to compare with, so nothing can be missing yet.
  EXPECT_FALSE(node->check_missing_signage_points(t0, signage_point(0, 3)));
  double t = t0;
  // Within one challenge the indexes are compared: from 3 to 6, points 4 and 5 are missing, so 2.
  // Across challenges the elapsed time decides: three spacings report 3, while one and a half
  // spacings, or none, report nothing.
  for (const Case& c : std::vector<Case>{{0, 6, 1, 2},                 // 3 then 6 of one challenge
                                         {0, 7, 1, std::nullopt},      // the next one
                                         {1, 1, 3 * spacing, 3},       // another challenge, 3 spacings later
                                         {2, 1, 1.5 * spacing, std::nullopt},
                                         {3, 1, 0, std::nullopt}}) {
    // Times add up, because each check is made against the point before it. The first row thus
    // runs at 1001 and expects the pair (1001, 2).
    t += c.after;
    SCOPED_TRACE(::testing::Message() << int(c.index) << " after " << c.after);
    const auto missing = node->check_missing_signage_points(t, signage_point(c.challenge, c.index));
    ASSERT_EQ(missing.has_value(), c.missing.has_value());
    if (missing) { EXPECT_EQ(*missing, std::make_pair(t, *c.missing)); }
  }
}

TEST_F(FarmerTest, ProofsAskedToBeSignedOnlyBelowTheInterval) {
  const ChosenPoint chosen = choose_point(plot_dir);
  const FoundProof& proof = chosen.proofs.front();
  const std::uint64_t required = calculate_iterations_quality(constants().DIFFICULTY_CONSTANT_FACTOR, proof.quality,
                                                              proof.message.proof.size, uint64(1),
                                                              chosen.sp.challenge_chain_sp)
                                     .value();
  const std::uint64_t num_sps = constants().NUM_SPS_SUB_SLOT.value();
  // Sub-slot iterations making the interval equal to the required
  // iterations, then one above.
  for (const auto& [sub_slot_iters, asked] :
       std::vector<std::pair<std::uint64_t, bool>>{{required * num_sps, false}, {(required + 1) * num_sps, true}}) {
    // With N signage points per sub-slot, required * N gives an interval equal to the required
    // iterations, which is too short; (required + 1) * N gives one more, and the signatures are
    // asked for.
    NewSignagePoint sp = chosen.sp;
    sp.sub_slot_iters = uint64(sub_slot_iters);
    // The recorded messages are cleared along with the farmer's cache, so the count below belongs
    // to this round alone.
    link.sent.clear();
    node->clear_cache(clock.unix_now() + 1e9);  // forget the previous round's point
    node->new_signage_point(sp);
    node->new_proof_of_space(proof.message, link_ptr);
    EXPECT_EQ(signature_requests(), asked ? 1u : 0u) << sub_slot_iters;
  }
}

TEST_F(FarmerTest, ProofChecksAndTheCapOffMainnet) {
  const ChosenPoint chosen = choose_point(plot_dir);
  LogCapture log;
  // A point the farmer never saw.
  node->new_proof_of_space(chosen.proofs.front().message, link_ptr);
  EXPECT_EQ(log.messages().back(),
            "Received response for a signage point that we do not have " + chosen.sp.challenge_chain_sp.to_string());

  // From here on the farmer knows the point, so the next proof gets past the check that dropped
  // the first one.
  node->new_signage_point(chosen.sp);
  // A proof that does not verify.
  NewProofOfSpace forged = chosen.proofs.front().message;
  // Changing one bit of the proof is enough to make it invalid, while the rest of the message
  // still matches the known point.
  forged.proof.proof[0] ^= 1;
  node->new_proof_of_space(forged, link_ptr);
  EXPECT_TRUE(log.messages().back().starts_with("Invalid proof of space: "));
  EXPECT_EQ(signature_requests(), 0u);

  // Six proofs of one point are handled, the seventh is dropped.
  for (int i = 0; i < 7; ++i) node->new_proof_of_space(chosen.proofs.front().message, link_ptr);
  // The limit is passed when more than five proofs have been counted, so the sixth still goes
  // through. The forged proof did not use up a place, or just five of these would have been asked
  // for.
  EXPECT_EQ(signature_requests(), 6u);
  EXPECT_EQ(log.messages().back(),
            "Surpassed 5 PoSpace for one SP, no longer submitting PoSpace for signage point " +
                chosen.sp.challenge_chain_sp.to_string());
}

TEST_F(FarmerTest, SignatureAnswersAreCheckedAndExpire) {
  const ChosenPoint chosen = choose_point(plot_dir);
  node->new_signage_point(chosen.sp);
  // A proof from a pool key plot is needed, because its declaration requires a pool signature,
  // which the farmer can make with the test key.
  const FoundProof* pool_key_proof = nullptr;
  for (const FoundProof& p : chosen.proofs) {
    if (!p.contract) pool_key_proof = &p;
  }
  ASSERT_NE(pool_key_proof, nullptr);
  node->new_proof_of_space(pool_key_proof->message, link_ptr);
  ASSERT_EQ(signature_requests(), 1u);
  // Each altered copy below differs from this answer in one field, so every refusal can be traced
  // to a single check.
  const RespondSignatures good = answer_for(*pool_key_proof, chosen.sp);

  RespondSignatures wrong_local_key = good;
  wrong_local_key.local_pk = bls::AugSchemeMPL::key_gen(Bytes(32, 9)).get_g1();
  RespondSignatures bad_signature = good;
  // The replacement is a genuine signature by the right key, but over the reward chain point. It
  // fails because it does not belong to the message it now stands beside.
  std::get<1>(bad_signature.message_signatures[0]) = std::get<1>(bad_signature.message_signatures[1]);
  RespondSignatures unknown_reward_point = good;
  std::get<0>(unknown_reward_point.message_signatures[1]) = tag_hash("unknown rc sp");
  RespondSignatures unknown_plot = good;
  unknown_plot.plot_identifier += "x";
  for (const RespondSignatures* refused : {&wrong_local_key, &bad_signature, &unknown_reward_point, &unknown_plot}) {
    EXPECT_THROW(node->respond_signatures(*refused), ValueError);
  }
  EXPECT_EQ(changes_named("proof"), 0u);
  // The correct answer still works after four refusals, so a refused answer does not use up the
  // farmer's record of the proof.
  node->respond_signatures(good);
  EXPECT_EQ(changes_named("proof"), 1u);

  // Three sub-slot times later the point is forgotten: the answer is dropped.
  LogCapture log;
  clock.advance(3 * static_cast<double>(constants().SUB_SLOT_TIME_TARGET.value()) + 1);
  // The cache is cleared by hand with the test clock's time. One second beyond three sub-slot
  // times is enough to drop the point and the identifiers kept for its qualities.
  node->clear_cache(clock.unix_now());
  EXPECT_TRUE(node->sps().empty());
  EXPECT_TRUE(node->quality_str_to_identifiers().empty());
  // For a forgotten point the same answer is logged and dropped without an exception, unlike the
  // altered answers above.
  node->respond_signatures(good);
  EXPECT_EQ(changes_named("proof"), 1u);
  EXPECT_EQ(log.messages().back(), "Do not have challenge hash " + chosen.sp.challenge_hash.to_string());
}

TEST_F(FarmerTest, NoPoolKeyNoDeclaration) {
  // A plot paying to a pool key the farmer does not hold.
  const fs::path foreign_dir = root.path("foreign");
  plotting::Params params;
  params.size = morv::testing::kTestPlotK;
  params.buffer = 100;
  params.num_threads = 0;
  params.tmp_dir = foreign_dir / "tmp";
  params.final_dir = foreign_dir;
  // The key comes from a fixed seed that is not in the test keychain, so the farmer can recognise
  // the pool key but not sign for it.
  const bls::G1Element foreign_pool_pk = bls::AugSchemeMPL::key_gen(Bytes(32, 5)).get_g1();
  std::ostringstream plotter_output;
  // The plot is made with the farmer's real key, which leaves the pool key as the one obstacle to
  // a declaration.
  plotting::create_plots(params, {morv::testing::test_plots_farmer_pk(), foreign_pool_pk, std::nullopt}, false,
                         std::vector<bls::PrivateKey>{morv::testing::test_plot_master_key(100)}, &plotter_output);
  ChosenPoint chosen;
  for (std::uint32_t n = 0; chosen.proofs.empty(); ++n) {
    // A single plot gives a proof for just some signage points, so successive points are tried.
    // The bound turns an endless search into a failure.
    ASSERT_LT(n, 1000u);
    chosen = ChosenPoint{signage_point(n), proofs_for(foreign_dir, signage_point(n))};
  }
  const FoundProof& proof = chosen.proofs.front();
  ASSERT_EQ(proof.message.proof.pool_public_key, foreign_pool_pk);
  node->new_signage_point(chosen.sp);
  node->new_proof_of_space(proof.message, link_ptr);
  // Signatures are requested even for a foreign pool key. The missing private key is noticed when
  // the answer arrives, and then it ends in a log message and no declaration.
  ASSERT_EQ(signature_requests(), 1u);
  LogCapture log;
  node->respond_signatures(answer_for(proof, chosen.sp));
  EXPECT_EQ(changes_named("proof"), 0u);
  EXPECT_EQ(log.messages().back(),
            "Don't have the private key for the pool key used by harvester: " + to_hex(foreign_pool_pk.to_bytes()));
}

}  // namespace
}  // namespace morv
