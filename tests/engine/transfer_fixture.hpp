// A sync rig over one pair "p" (local folder `local_`, server folder "/p") signed in to a test
// server whose upload parts are 1 KiB, with helpers to write local files and read the journal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sync_fixture.hpp"
#include "localfs/localfs.hpp"
#include "state/state.hpp"
#include "support/fake_content.hpp"
#include "support/fake_server.hpp"

namespace zunt::engine {

class TransferFixture : public SyncFixture {
 public:
  void SetUp() override {
    SyncFixture::SetUp();
    server_.add_folder("/p");
    server_.set_part_size(1024);
    test::install_content_route(server_);
    local_ = dir_ / "local";
    std::filesystem::create_directories(local_);
    start_online({pair("p", local_)}, options());
  }

  SyncRig& rig() { return *rig_; }
  const config::PairConfig& pair_config() { return rig().pairs[0].config; }

  // Writes `size` bytes of a repeating pattern at `rel` of the local folder and answers them.
  std::string write(const std::string& rel, size_t size, char fill = 'a') {
    std::string content(size, fill);
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(fill + i % 23);
    std::filesystem::create_directories((local_ / rel).parent_path());
    std::ofstream(local_ / rel, std::ios::binary) << content;
    return content;
  }
  std::string hash(const std::string& rel) { return *localfs::hash_file(local_ / rel); }
  std::optional<model::UploadRow> row(const std::string& rel) {
    return *state::get_upload(rig().db, "p", rel);
  }

  // Requests of the journal with this method whose path starts with `prefix`.
  size_t count(std::string_view method, std::string_view prefix) {
    size_t n = 0;
    for (const test::RecordedRequest& r : server_.journal())
      n += r.method == method && r.path.starts_with(prefix);
    return n;
  }

  std::filesystem::path local_;
};

}  // namespace zunt::engine
