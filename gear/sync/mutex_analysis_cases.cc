// Misuses of gear::sync::Mutex that clang's thread-safety analysis must reject. Compiled once per
// case (-DCASE_<NAME>) with -fsyntax-only -Wthread-safety -Werror by the tests in CMakeLists.txt,
// which expect the named error; with no case defined the file must compile cleanly.

#include "gear/sync/mutex.h"

namespace {

class Account {
 public:
  void Deposit(int n) GEAR_EXCLUDES(mu) {
    gear::sync::MutexLock l(mu);
    balance += n;
    changed.NotifyAll();
  }
  int BalanceLocked() const GEAR_REQUIRES(mu) { return balance; }

  mutable gear::sync::Mutex mu;
  gear::sync::CondVar changed;
  int balance GEAR_GUARDED_BY(mu) = 0;
};

#if defined(CASE_READ_UNLOCKED)
int Run(Account& a) { return a.balance; }
#elif defined(CASE_WRITE_UNLOCKED)
void Run(Account& a) { a.balance = 1; }
#elif defined(CASE_CALL_REQUIRES_UNLOCKED)
int Run(Account& a) { return a.BalanceLocked(); }
#elif defined(CASE_WAIT_UNLOCKED)
void Run(Account& a) { a.changed.Wait(a.mu); }
#elif defined(CASE_CALL_EXCLUDES_LOCKED)
void Run(Account& a) {
  gear::sync::MutexLock l(a.mu);
  a.Deposit(1);
}
#elif defined(CASE_WRITE_AFTER_UNLOCK)
void Run(Account& a) {
  gear::sync::MutexLock l(a.mu);
  l.Unlock();
  a.balance = 1;
}
#elif defined(CASE_RETURN_LOCKED)
void Run(Account& a) { a.mu.Lock(); }
#elif defined(CASE_LOCK_TWICE)
void Run(Account& a) {
  gear::sync::MutexLock l(a.mu);
  a.mu.Lock();
}
#else
int Run(Account& a) {
  a.Deposit(1);
  gear::sync::MutexLock l(a.mu);
  while (a.balance == 0) a.changed.Wait(a.mu);
  l.Unlock();
  l.Lock();
  return a.BalanceLocked();
}
#endif

}  // namespace

int main() {
  Account a;
  (void)Run(a);
}
