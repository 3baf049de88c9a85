// The safe forms of the same work: none of it may be refused.
rt::Task<void> safe(bool c, Queue& q) {
  Status s;
  if (c) s = co_await a();
  else s = co_await b();
  const std::string text = c ? "a" : "b";
  co_await f(text);
  co_await f(std::string("plain temporary"));
  co_await f("converted to a class");
  Item item{1, "x"};
  co_await send(std::move(item));
  co_await run([&] { use(s); });
  co_await run([this, &s] { use(s); });
  co_await run([] { return pick() ? 1 : 2; });
  co_await f("a ? b : {c}");  // a literal holds no shape
  co_await f('?');
  // co_await f(c ? a : b); a comment holds none either
  if (auto sent = co_await send(std::move(item)); !sent) co_return;
  for (const auto& x : co_await list()) use(x);
  for (;;) {
    std::optional<int> v = co_await q.recv();
    if (!v) break;
    {
      auto lock = co_await m.lock();
    }
  }
  switch (n) {
    case 1: co_await a(); break;
    default: co_await b();
  }
  const Ending ending = c ? Ending::A : Ending::B;
  if (c ? x : y) co_await a();
  struct Local {
    int v;
  };
  auto nested = [](int v) -> rt::Task<int> { co_return co_await g(v); };
  co_await f(c);  // coawait-ok: a line may opt out, saying why
}
