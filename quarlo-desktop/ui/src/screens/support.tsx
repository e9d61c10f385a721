import { NotBuiltYet } from "../ui/widgets";

export function SupportScreen() {
  return <NotBuiltYet title="Support" />;
}
