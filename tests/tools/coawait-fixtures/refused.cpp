// Shapes g++ 12 miscompiles: each line marked "refused: <shape>" must be found, and nothing else.
rt::Task<void> shapes(bool c, Queue& q) {
  Status s = c ? co_await a() : co_await b();  // refused: conditional
  Status t = c
                 ? co_await a()  // refused: conditional
                 : co_await b();
  co_return c ? co_await a() : co_await b();  // refused: conditional
  co_await f(c ? std::string("a") : std::string("b"));  // refused: conditional
  co_await send(Item{1, "x"});  // refused: braced
  co_await send({1, "x"});  // refused: braced
  co_await report(std::vector<int>{1, 2});  // refused: braced
  co_await tx.send(ev::Fin{true,  // refused: braced
                           std::nullopt});
  co_await run([s = std::move(s)] { use(s); });  // refused: lambda
  co_await run([=] { use(s); });  // refused: lambda
  co_await run([&a, b] { use(a, b); });  // refused: lambda
  while (auto v = co_await q.recv()) use(*v);  // refused: loop
  while (std::optional<int> v = co_await q.recv()) {  // refused: loop
  }
  for (int i = 0; auto v = co_await q.recv(); ++i) use(*v);  // refused: loop
  if (c) co_await f(c ? x : y);  // refused: conditional
}
