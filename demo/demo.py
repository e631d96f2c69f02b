"""A short tour of tonvik's CPU backend as it stands: the runtime every kernel runs on."""

import os

from tonvik import _cpu


def main():
    print(f"tonvik._cpu, ABI {_cpu.abi_version()}")
    print(f"  thread setting: {_cpu.get_num_threads()} (0 = one worker per physical core; "
          f"TONVIK_NUM_THREADS={os.environ.get('TONVIK_NUM_THREADS', 'unset')})")
    _cpu.set_num_threads(2)
    print(f"  after set_num_threads(2): {_cpu.get_num_threads()}")
    _cpu.set_num_threads(0)
    print(f"  cached plans: {_cpu.plan_cache_size()}; clear_plans() and drain_pool() empty the caches")
    _cpu.clear_plans()
    _cpu.drain_pool()
    print(f"  Bluestein multiplier: {_cpu.blue_mult()} (a length goes to Bluestein when its largest "
          "prime factor exceeds this times log2(2n))")


if __name__ == "__main__":
    main()
