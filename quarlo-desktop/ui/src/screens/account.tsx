import { NotBuiltYet } from "../ui/widgets";

export function AccountScreen() {
  return <NotBuiltYet title="Account" />;
}
