// What a LOGIN spends on the password: a known user's wrong password against the stored
// hash, and an unknown user's check against the made-up hash, at the cost of the stored
// hashes. The two must take the same time, from the first login of a process on: an
// unknown user's first check (UnknownUserFirst, one iteration at a cost no check of the
// process has met) makes its made-up hash without hashing.
#include <benchmark/benchmark.h>
#include <crypt.h>

#include <string>

#include "internal/auth/password.h"

namespace {

// A stored hash of "secret" at `cost`.
std::string storedHash(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char salt[16] = "0123456789abcde";
  crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt, sizeof salt, setting,
                   sizeof setting);
  crypt_data data{};
  return crypt_rn("secret", setting, &data, sizeof data);
}

void BM_KnownUserWrongPassword(benchmark::State& state) {
  const std::string hash = storedHash(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tavro::auth::VerifyPassword(hash, "wrong"));
}

void BM_UnknownUser(benchmark::State& state) {
  tavro::auth::PrepareNoPassword(storedHash(static_cast<int>(state.range(0))));
  for (auto _ : state) tavro::auth::VerifyNoPassword("wrong");
}

// The first unknown login after a real check of a hash of a cost met for the first time.
void BM_UnknownUserFirst(benchmark::State& state) {
  const std::string hash = storedHash(static_cast<int>(state.range(0)));
  (void)tavro::auth::VerifyPassword(hash, "wrong");
  for (auto _ : state) tavro::auth::VerifyNoPassword("wrong");
}

}  // namespace

BENCHMARK(BM_KnownUserWrongPassword)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnknownUser)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnknownUserFirst)->Arg(6)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
