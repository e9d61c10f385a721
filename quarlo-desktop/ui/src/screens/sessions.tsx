import { NotBuiltYet } from "../ui/widgets";

export function SessionsScreen() {
  return <NotBuiltYet title="Sessions" />;
}
