/*
 * Converts mirror records to and from JSON, and their URL lists to and from a compact binary blob.
 * URLs are held as raw bytes and become text only in the JSON form. The two blob functions share
 * one layout, so they must change together.
 */
#include "morv/wallet/puzzles/dl_records.hpp"

#include <fmt/format.h>

#include "morv/util/errors.hpp"
#include "morv/wallet/puzzles/nft_puzzles.hpp"

namespace morv::wallet {

Json Mirror::to_json_dict() const {
  std::vector<Program> atoms;
  atoms.reserve(urls.size());
  for (const Bytes& url : urls) atoms.push_back(Program::atom(url));
  JsonArray texts;
  // metadata_texts takes a program, so the URLs are first wrapped as a list of atoms.
  for (std::string& text : puzzles::metadata_texts(Program::list(atoms))) texts.emplace_back(std::move(text));
  Json json;
  json["coin_id"] = coin_id.to_string();
  json["launcher_id"] = launcher_id.to_string();
  json["amount"] = amount;
  json["urls"] = std::move(texts);
  json["ours"] = ours;
  return json;
}

Mirror Mirror::from_json_dict(const Json& json) {
  Mirror mirror;
  mirror.coin_id = bytes32::from_hexstr(json.at("coin_id").as_string());
  mirror.launcher_id = bytes32::from_hexstr(json.at("launcher_id").as_string());
  mirror.amount = json.at("amount").as_int<uint64>();
  for (const Json& url : json.at("urls").as_array()) {
    const std::string& text = url.as_string();
    mirror.urls.emplace_back(text.begin(), text.end());
  }
  mirror.ours = json.at("ours").as_bool();
  return mirror;
}

Bytes urls_to_blob(const std::vector<Bytes>& urls) {
  Bytes blob;
  for (const Bytes& url : urls) {
    if (url.size() > kMaxMirrorUrlLength) {
      throw ValueError(fmt::format("URL of {} bytes is too long for a mirror", url.size()));
    }
    // The length goes first in two bytes, high byte first: a URL of 300 bytes starts with 01 2c.
    // An empty URL is written as 00 00 and so survives the round trip, while an empty list gives
    // an empty blob.
    blob.push_back(static_cast<std::uint8_t>(url.size() >> 8));
    blob.push_back(static_cast<std::uint8_t>(url.size() & 0xFF));
    blob.insert(blob.end(), url.begin(), url.end());
  }
  return blob;
}

std::vector<Bytes> urls_from_blob(ByteSpan blob) {
  std::vector<Bytes> urls;
  while (!blob.empty()) {
    if (blob.size() < 2) throw ValueError("URL blob is truncated");
    const std::size_t length = (static_cast<std::size_t>(blob[0]) << 8) | blob[1];
    blob = blob.subspan(2);
    // Checked before the bytes are taken, so a length larger than what remains throws instead of
    // reading past the end.
    if (blob.size() < length) throw ValueError("URL blob is truncated");
    urls.emplace_back(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(length));
    blob = blob.subspan(length);
  }
  return urls;
}

}  // namespace morv::wallet
