// Crashes on purpose: an access violation no handler of the program catches.
int main()
{
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
