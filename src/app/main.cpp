// The program: the control panel on top of the core.
int main()
{
    return 0;
}
