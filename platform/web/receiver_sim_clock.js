// The model's threads read the browser main thread's clock. Emscripten sets
// each thread's offset from the time its start message took to arrive, which
// on a busy machine leaves a thread's clock milliseconds behind the main
// thread's; the model takes reports on the main thread and answers from its
// own thread at times both compute, so every answer would come that much late.
// The two time origins give the exact offset instead.
if (Module['ENVIRONMENT_IS_PTHREAD']) {
  let fallback = 0;
  Object.defineProperty(Module, '__performance_now_clock_drift', {
    configurable: true,
    enumerable: false,
    get() {
      const origin = typeof HEAPF64 === 'undefined' || !Module['_sim_main_time_origin'] ? 0
        : HEAPF64[Module['_sim_main_time_origin']() >> 3];
      return origin > 0 ? origin - performance.timeOrigin : fallback;
    },
    set(value) { fallback = value; },
  });
}
