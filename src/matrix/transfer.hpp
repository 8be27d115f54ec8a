#pragma once
// Private: the state of one libcurl transfer and of one connection pool, shared by the code that
// builds a transfer (http_client.cpp) and the thread that runs it (curl_driver.cpp).

#include <cstddef>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "http_client.hpp"

namespace roomwell::matrix {

// One connection pool: easy handles that share it reuse each other's connections, DNS answers
// and TLS sessions. Touched only on the curl thread once its first transfer was submitted.
struct Pool {
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* share = nullptr;    // null: transfers use the multi handle's own pool
  std::size_t transfers = 0;  // transfers added and not yet finished
  bool released = false;      // the HttpClient is gone
};

// Per-transfer state; its address is the easy handle's CURLOPT_PRIVATE and the write
// callback's user data, so it never moves.
struct Transfer {
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;  // CURLOPT_POSTFIELDS points here
  std::string response;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  Pool* pool = nullptr;
  std::unique_ptr<HttpCompletion> done;
};

// Frees the transfer, then completes its exchange with `result`.
void complete(std::unique_ptr<Transfer> t, HttpResult result);

// Completes a transfer that libcurl has ended with `code`: its answer, or the Connection error
// describing the failure. The easy handle must already be out of the multi handle.
void finish(std::unique_ptr<Transfer> t, CURLcode code);

}  // namespace roomwell::matrix
