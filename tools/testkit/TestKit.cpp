// Anchor for the test-kit library; fixture writers live beside it.
namespace testkit
{
int testKitVersion()
{
    return 1;
}
} // namespace testkit
